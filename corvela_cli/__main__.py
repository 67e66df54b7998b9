"""`python -m corvela_cli`: the `corvela` command."""

import sys

from corvela_cli import main

sys.exit(main())
