"""The rule study: which n-gram rule is closest to a neural model's next-token distribution, and
how often that rule's most probable token is the neural model's.

    from corvela import PySmoothedTrie
    from corvela_text.study import study
    model = PySmoothedTrie.open("model.corvela")
    model.set_all_ruleset_by_length(7)          # or rule_set=[...]
    table = study(model, "reference_gpt2.npz", metric="tv", tie_break="first")
    table.write_json("study.json"); table.write_csv("study.csv"); table.plot("study.png")

The reference is what corvela_text.reference wrote (or an .npz with 'reference' (P, V) rows,
'positions' and 'tokens'). Its rows are read in chunks (memory-mapped), so a study's memory is a
chunk of rows and the model's, whatever the number of positions.

What the table holds, all over the reference's positions:
  - per rule: perplexity on the positions' next tokens, wins (positions where it is the closest
    rule), its top-1 agreement with the neural argmax everywhere and where it wins;
  - the closest rule's top-1 agreement overall, by rule shape (suffix: only '+'; with '-'; with
    '*'; a rule with both counts in both) and by context length (history tokens the rule spans),
    each with its count of positions;
  - ties: the share of positions where two or more rules are within the distance tolerance of the
    minimum (max(1e-9 * minimum, 1e-10)), and the tie-break that chose among them ("first" in
    ruleset order, "longest" or "shortest" context, ruleset order within a length);
  - the ceiling: the share of positions where some rule's top-1 is the neural argmax;
  - the neural model's own perplexity at the same positions (from the log-probabilities stored
    with the reference), beside the best rule's.
Top-1 ties go to the lower id on both sides (the extension's top_k and numpy's argmax).
"""

from __future__ import annotations

import csv
import json
import math
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from corvela_text.reference import Reference, load_reference

SHAPES = ("suffix", "with '-'", "with '*'")
TIE_BREAKS = ("first", "longest", "shortest")


def shapes_of(rule: str) -> list[str]:
    out = []
    if set(rule) == {"+"}:
        out.append("suffix")
    if "-" in rule:
        out.append("with '-'")
    if "*" in rule:
        out.append("with '*'")
    return out


@dataclass
class Study:
    """The study's table: plain lists and numbers (write_json, write_csv, plot)."""

    model: str                      # the n-gram model (its file, when opened from one)
    neural_model: str               # the reference's model name
    reference: str                  # the reference file
    kind: str                       # smoothing kind of the n-gram model
    metric: str
    tie_break: str
    positions: int                  # positions studied (rows of the reference)
    answered: int                   # positions where some rule answers
    seconds: float
    agreement: float                # the closest rule's top-1 agreement over the answered positions
    ceiling: float                  # share where some rule's top-1 is the neural argmax
    tie_share: float                # share with two or more rules at the minimum
    ties_median: float              # median number of tied rules where there is a tie
    ties_max: int
    neural_perplexity: float        # the neural model's own, at the same positions (NaN without log-probs)
    best_rule: str                  # the rule of lowest perplexity
    best_rule_perplexity: float
    rules: list[str] = field(default_factory=list)
    perplexity: list[float] = field(default_factory=list)        # per rule
    wins: list[int] = field(default_factory=list)                # per rule
    rule_agreement: list[float] = field(default_factory=list)    # per rule: its top-1 agreement everywhere
    agreement_when_closest: list[float] = field(default_factory=list)  # per rule, NaN where it never wins
    by_shape: dict[str, dict[str, float]] = field(default_factory=dict)   # shape -> {positions, agreement}
    by_length: dict[int, dict[str, float]] = field(default_factory=dict)  # length -> {positions, agreement}
    wins_by_shape_length: dict[str, list[int]] = field(default_factory=dict)  # shape -> wins per length 1..

    def to_dict(self) -> dict[str, Any]:
        out = asdict(self)
        out["by_length"] = {str(k): v for k, v in self.by_length.items()}
        return _finite_or_none(out)

    def breakdown(self) -> list[str]:
        """The closest rule's positions won and top-1 agreement there, by rule shape and by context
        length (history tokens spanned), as printable lines."""
        def pct(x: float) -> str:
            return "      -" if math.isnan(x) else f"{x:7.1%}"

        lines = ["closest rule by shape: positions won, top-1 agreement there"]
        lines += [f"  {s:>10}  {self.by_shape[s]['positions']:6d}  {pct(self.by_shape[s]['agreement'])}" for s in SHAPES]
        lines.append("closest rule by length (history tokens spanned): positions won, top-1 agreement there")
        lines += [f"  {n:>10}  {row['positions']:6d}  {pct(row['agreement'])}" for n, row in self.by_length.items()]
        return lines

    def write_json(self, path: str | Path) -> None:
        Path(path).write_text(json.dumps(self.to_dict(), indent=2) + "\n")

    def write_csv(self, path: str | Path) -> None:
        """One row per rule: rule, length, shapes, perplexity, wins, agreement, agreement where closest."""
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["rule", "length", "shapes", "perplexity", "wins", "top1_agreement", "agreement_when_closest"])
            for i, rule in enumerate(self.rules):
                w.writerow([rule, len(rule), ";".join(shapes_of(rule)), _fmt(self.perplexity[i]), self.wins[i],
                            _fmt(self.rule_agreement[i]), _fmt(self.agreement_when_closest[i])])

    def plot(self, path: str | Path) -> None:
        """A PNG: wins per rule shape and length, and the closest rule's agreement by length, with
        counts on the bars; the overall agreement and the ceiling as lines. Needs matplotlib
        (pip install corvela[plot])."""
        try:
            import matplotlib
        except ImportError:
            raise ImportError("the study's chart needs matplotlib: pip install corvela[plot]") from None
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        lengths = sorted(self.by_length)
        fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.6))
        width = 0.27
        for k, s in enumerate(SHAPES):
            counts = self.wins_by_shape_length.get(s, [0] * len(lengths))
            bars = left.bar([n + (k - 1) * width for n in lengths], counts, width, label=s)
            left.bar_label(bars, labels=[str(c) if c else "" for c in counts], fontsize=6, rotation=90, padding=2)
        left.set_xticks(lengths)
        left.set_xlabel("rule length (history tokens spanned)")
        left.set_ylabel("positions where a rule of this kind is closest")
        left.set_title("wins per rule shape and length")
        left.margins(y=0.15)
        left.legend(fontsize=8)
        rates = [self.by_length[n]["agreement"] for n in lengths]
        bars = right.bar(lengths, [0.0 if math.isnan(r) else r for r in rates], color="tab:gray")
        right.bar_label(bars, labels=[f"{r:.0%}\nn={int(self.by_length[n]['positions'])}" if not math.isnan(r) else "n=0"
                                      for n, r in zip(lengths, rates)], fontsize=7)
        right.axhline(self.agreement, color="tab:blue", linestyle="--", zorder=0,
                      label=f"overall {self.agreement:.1%} of {self.answered}")
        right.axhline(self.ceiling, color="tab:green", linestyle=":", zorder=0, label=f"ceiling {self.ceiling:.1%}")
        right.set_xticks(lengths)
        right.set_ylim(0, 1.12)
        right.set_xlabel("length of the closest rule")
        right.set_ylabel("top-1 agreement with the neural model")
        right.set_title("agreement by context length")
        right.legend(fontsize=8, loc="upper left")
        fig.suptitle(f"{len(self.rules)} rules ({self.kind}) closest to {self.neural_model or self.reference} "
                     f"({self.metric}, ties {self.tie_share:.0%} broken '{self.tie_break}'): "
                     f"top-1 agreement {self.agreement:.1%} of {self.answered} positions", fontsize=10)
        fig.tight_layout()
        fig.savefig(path, dpi=120)
        plt.close(fig)


def _fmt(x: float) -> str:
    return "" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.6g}"


def _finite_or_none(x: Any) -> Any:
    """JSON has no NaN or infinity: they become null."""
    if isinstance(x, float):
        return x if math.isfinite(x) else None
    if isinstance(x, dict):
        return {k: _finite_or_none(v) for k, v in x.items()}
    if isinstance(x, list):
        return [_finite_or_none(v) for v in x]
    return x


def model_vocabulary(model: Any) -> int:
    """The model's vocabulary: its root's capacity (the first level holds a node per id)."""
    nodes = model.count_nodes()
    return int(nodes[1]) if len(nodes) > 1 else 0


def closest_with_ties(model: Any, tokens: np.ndarray, positions: np.ndarray, rows: np.ndarray,
                      rule_set: Sequence[str], metric: str, tie_break: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(index, distance, ties) per position, from the extension's closest_rules (rows whose sums are
    off 1 by more than 1e-6, as float16 softmax rows are, renormalised there)."""
    index, distance, _, ties = model.closest_rules(tokens, positions, rows, rule_set=list(rule_set), metric=metric,
                                                   tie_break=tie_break, return_ties=True)
    return np.asarray(index), np.asarray(distance), np.asarray(ties)


def score_at(model: Any, tokens: np.ndarray, positions: np.ndarray, rule_set: Sequence[str]) -> np.ndarray:
    """P(tokens[p] | tokens[:p]) per rule at the given positions only: float64 (positions, rules).

    score answers every position of the array it is given, so it is given, per position, only the
    L tokens the longest rule reads and the next token, one such slice after another: at a slice's
    last index every rule reads its own slice alone. Positions with a shorter history (where longer
    rules answer NaN) are read from one call on the text's start."""
    n = max(len(r) for r in rule_set) + 1
    text = np.asarray(tokens, dtype=np.uint16)
    positions = np.asarray(positions, dtype=np.int64)
    out = np.empty((len(positions), len(rule_set)), dtype=np.float64)
    short = positions < n - 1
    if short.any():
        head = model.score(text[: int(positions[short].max()) + 1], list(rule_set))
        out[short] = head[positions[short]]
    full = np.flatnonzero(~short)
    if len(full):
        offsets = positions[full, None] + np.arange(-(n - 1), 1)[None, :]
        slices = text[offsets.ravel()]
        scored = model.score(slices, list(rule_set))
        out[full] = scored[n - 1:: n]
    return out


def study(model: Any, reference: str | Path | Reference, rule_set: Sequence[str] | None = None, metric: str = "tv",
          tie_break: str = "first", *, tokens: np.ndarray | None = None, chunk: int = 250,
          model_name: str = "", progress: Any = None) -> Study:
    """The study of `model` (a PySmoothedTrie) against `reference` (a path or load_reference's
    result) over every reference row: see the module's doc string. rule_set defaults to the
    model's ruleset. tokens: the text, when the reference file holds none. chunk: positions per
    extension call. progress: a callable (done, total) called after each chunk."""
    if metric not in ("tv", "kl"):
        raise ValueError(f"metric must be 'tv' or 'kl', not {metric!r}")
    if tie_break not in TIE_BREAKS:
        raise ValueError(f"tie_break must be one of {TIE_BREAKS}, not {tie_break!r}")
    started = time.perf_counter()
    ref = reference if isinstance(reference, Reference) else load_reference(reference)
    vocabulary = model_vocabulary(model)
    if ref.vocabulary != vocabulary:
        raise ValueError(f"the reference's rows have {ref.vocabulary} entries but the model's vocabulary is "
                         f"{vocabulary}: fit the model with root_capacity {ref.vocabulary} (the neural "
                         f"model's vocabulary)")
    text = np.asarray(tokens if tokens is not None else ref.tokens, dtype=np.uint16)
    positions = ref.positions
    if len(positions) == 0:
        raise ValueError(f"{ref.path}: no positions")
    if len(text) <= int(positions.max()):
        raise ValueError(f"the text holds {len(text)} tokens; the reference's last position {int(positions.max())} "
                         f"needs its next token")
    rules = list(rule_set) if rule_set is not None else list(model.get_rule_set())
    if not rules:
        raise ValueError("no rules")
    lengths = np.array([len(r) for r in rules])

    P, R = len(positions), len(rules)
    index = np.empty(P, dtype=np.int64)
    ties = np.empty(P, dtype=np.int64)
    top1 = np.empty((P, R), dtype=np.int32)
    argmax = np.empty(P, dtype=np.int64)
    log_prob = np.empty((P, R), dtype=np.float64)
    for start in range(0, P, chunk):
        span = slice(start, min(start + chunk, P))
        pos = positions[span]
        rows = np.asarray(ref.rows[span])
        index[span], _, ties[span] = closest_with_ties(model, text, pos, rows, rules, metric, tie_break)
        ids, _ = model.top_k(text, 1, positions=pos, rule_set=rules)
        top1[span] = ids[:, :, 0]
        argmax[span] = np.argmax(rows, axis=1)
        with np.errstate(divide="ignore"):
            log_prob[span] = np.log(score_at(model, text, pos, rules))
        if progress is not None:
            progress(span.stop, P)

    answered = index >= 0
    hits = top1 == argmax[:, None]                     # (P, R): each rule's top-1 is the argmax
    agrees = np.zeros(P, dtype=bool)
    agrees[answered] = hits[np.flatnonzero(answered), index[answered]]
    n_answered = int(answered.sum())
    with np.errstate(invalid="ignore"):
        perplexity = np.exp(-np.nanmean(log_prob, axis=0)) if P else np.full(R, np.nan)
    wins = np.bincount(index[answered], minlength=R)
    won_agree = np.bincount(index[answered], weights=agrees[answered].astype(np.float64), minlength=R)
    answered_by_rule = (top1 >= 0).sum(axis=0)
    rule_agreement = np.where(answered_by_rule > 0, hits.sum(axis=0) / np.maximum(answered_by_rule, 1), np.nan)

    max_len = int(lengths.max())
    by_length: dict[int, dict[str, float]] = {}
    for n in range(1, max_len + 1):
        sel = answered & (lengths[np.maximum(index, 0)] == n)
        by_length[n] = {"positions": int(sel.sum()), "agreement": float(agrees[sel].mean()) if sel.any() else math.nan}
    by_shape: dict[str, dict[str, float]] = {}
    wins_by_shape_length: dict[str, list[int]] = {}
    rule_shapes = [shapes_of(r) for r in rules]
    for s in SHAPES:
        has = np.array([s in sh for sh in rule_shapes])
        sel = answered & has[np.maximum(index, 0)]
        by_shape[s] = {"positions": int(sel.sum()), "agreement": float(agrees[sel].mean()) if sel.any() else math.nan}
        wins_by_shape_length[s] = [int(wins[has & (lengths == n)].sum()) for n in range(1, max_len + 1)]

    tied = ties[answered] >= 2
    best = int(np.nanargmin(np.where(np.isnan(perplexity), np.inf, perplexity)))
    neural = float(np.exp(-np.mean(ref.logprob))) if ref.logprob is not None and len(ref.logprob) == P else math.nan
    try:
        kind = str(model.smoothing_parameters().get("name", ""))
    except Exception:  # a model without a smoothing model installed
        kind = ""
    return Study(
        model=model_name, neural_model=ref.model, reference=ref.path, kind=kind, metric=metric, tie_break=tie_break,
        positions=P, answered=n_answered, seconds=time.perf_counter() - started,
        agreement=float(agrees[answered].mean()) if n_answered else math.nan,
        ceiling=float(hits[answered].any(axis=1).mean()) if n_answered else math.nan,
        tie_share=float(tied.mean()) if n_answered else math.nan,
        ties_median=float(np.median(ties[answered][tied])) if tied.any() else math.nan,
        ties_max=int(ties.max()) if P else 0,
        neural_perplexity=neural, best_rule=rules[best], best_rule_perplexity=float(perplexity[best]),
        rules=rules, perplexity=[float(x) for x in perplexity], wins=[int(x) for x in wins],
        rule_agreement=[float(x) for x in rule_agreement],
        agreement_when_closest=[float(a / w) if w else math.nan for a, w in zip(won_agree, wins)],
        by_shape=by_shape, by_length=by_length, wins_by_shape_length=wins_by_shape_length)
