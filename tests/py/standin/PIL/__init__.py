"""A stand-in for PIL where there is none for Python 2.7 (see Image)."""
