"""``python -m kelvo``: the same command as the ``kelvo`` script."""

from kelvo.cli import main

if __name__ == "__main__":  # importing this module (as type checkers do) runs nothing
    raise SystemExit(main())
