"""From text and a neural model to the rule study: token files, neural reference rows, the study."""
