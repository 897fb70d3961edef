"""python -m quilvane_render: the quilvane-render command."""

import sys

from .cli import main

sys.exit(main())
