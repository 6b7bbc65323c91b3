"""A desktop image viewer on the module: `viewer` is the Tk program (its
`main` is the command imagerenderer-view and `python -m imagerenderer_viewer`),
its logic apart from Tk one module per concept (`session`, `photolist`,
`viewstate`, `idle`, `status`, `builtin`, `offscreen`), `pixbuf` files to
pixel records through gdk-pixbuf."""
