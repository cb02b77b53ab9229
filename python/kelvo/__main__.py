"""``python -m kelvo``: the same command as the ``kelvo`` script."""

from kelvo.cli import main

raise SystemExit(main())
