"""python -m imagerenderer_viewer [options] [FILE|FOLDER...]"""
import sys

from .viewer import main

sys.exit(main())
