"""A desktop image viewer on the module: `viewer` is the Tk program (its
`main` is the command imagerenderer-view and `python -m imagerenderer_viewer`),
`viewerlib` its logic apart from Tk, `pixbuf` files to pixel records through
gdk-pixbuf."""
