"""The formats the viewer opens: `--formats` after the setup script names
WebP, AVIF, HEIF and SVG as here; files of those formats open through the
viewer's decoder; a file whose format has no loader here is refused with the
loader named (the package that provides it, where Debian has one)."""
import os
import unittest

import test_viewer  # the viewer's package on sys.path
from imagerenderer_viewer import formats, photolist, pixbuf  # noqa: E402
from test_viewer_photo import noise  # noqa: E402

SVG = (b'<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="40" '
       b'height="30"><rect width="40" height="30" fill="#2080c0"/></svg>\n')
# The first bytes of a file of each kind, and what they are.
HEADS = [
    (b'RIFF\x10\x00\x00\x00WEBPVP8 ', 'WebP'),
    (b'\x00\x00\x00\x1cftypavif\x00\x00\x00\x00', 'AVIF'),
    (b'\x00\x00\x00\x18ftypheic\x00\x00\x00\x00', 'HEIF'),
    (b'\x00\x00\x00\x18ftypmif1\x00\x00\x00\x00', 'HEIF'),
    (b'\xff\x0a\xfa\x7f', 'JPEG XL'),
    (b'\x00\x00\x00\x0cJXL \r\n\x87\n\x00\x00', 'JPEG XL'),
    (SVG, 'SVG'),
    (b'\xef\xbb\xbf  <svg xmlns="http://www.w3.org/2000/svg"/>', 'SVG'),
    (b'<?xml version="1.0"?><html/>', None),
    (b'\x89PNG\r\n\x1a\n', None),
    (b'\x00\x00\x00\x18ftypmp42', None),  # a video in the same boxes
    (b'RIFF\x10\x00\x00\x00WAVEfmt ', None),
]


class FormatTests(test_viewer.TempDir):
    def test_the_list_names_the_formats_beyond_the_default_loaders(self):
        status, out, err = test_viewer.run_viewer(['--formats'])
        self.assertEqual((status, err), (0, ''))
        for line in ['  WebP       here (webp-pixbuf-loader)',
                     '  AVIF       here (libavif-gdk-pixbuf)',
                     '  HEIF       here (heif-gdk-pixbuf)',
                     '  SVG        here (librsvg2-common)',
                     '  JPEG XL    not here (no Debian package provides a loader)']:
            self.assertIn(line + '\n', out)
        for name, description, extensions in formats.installed():
            self.assertIn('  %-10s %-32s %s\n' % (name, description, ' '.join(extensions)), out)

    def test_first_bytes_tell_the_format_and_which_loader_is_missing(self):
        for head, kind in HEADS:
            self.assertEqual(formats.kind_of(head), kind, head)
        # (the first bytes, the extensions the installed loaders claim, said)
        cases = [
            (HEADS[0][0], set(['png']), 'no loader for WebP images here (the package '
                                        'webp-pixbuf-loader provides one)'),
            (HEADS[0][0], set(['png', 'webp']), None),
            (HEADS[2][0], set(['avif']), 'no loader for HEIF images here (the package '
                                         'heif-gdk-pixbuf provides one)'),
            (HEADS[1][0], set(['heic']), 'no loader for AVIF images here (the package '
                                         'libavif-gdk-pixbuf provides one)'),
            (SVG, set(), 'no loader for SVG images here (the package librsvg2-common '
                         'provides one)'),
            (HEADS[4][0], set(), 'no loader for JPEG XL images here (no Debian package '
                                 'provides one)'),
            (HEADS[9][0], set(), None),
        ]
        for head, extensions, said in cases:
            self.assertEqual(formats.missing_loader(head, extensions), said, (head, extensions))

    def test_files_of_the_added_formats_open_and_one_without_a_loader_says_which(self):
        picture = noise(40, 30, 3, seed=5)
        paths = []
        for kind in ('webp', 'avif'):
            paths.append(os.path.join(self.dir, 'photo.' + kind))
            pixbuf.save(picture, paths[-1], kind)
        paths.append(os.path.join(self.dir, 'drawing.svg'))
        with open(paths[-1], 'wb') as stream:
            stream.write(SVG)
        jxl = os.path.join(self.dir, 'new.jxl')
        with open(jxl, 'wb') as stream:
            stream.write(HEADS[5][0] + b'\x00' * 64)
        photos = photolist.PhotoList(paths + [jxl])
        for index, path in enumerate(paths):
            opened = photos.go(index)
            self.assertIsNotNone(opened, path)
            self.assertEqual((opened.width, opened.height), (40, 30), path)
        self.assertIsNone(photos.go(3))
        self.assertEqual(photos.skipped, [(jxl, 'no loader for JPEG XL images here (no Debian '
                                                'package provides one)')])
        status, out, err = test_viewer.run_viewer(['--offscreen', jxl])
        self.assertEqual(status, 1)
        self.assertIn('viewer: cannot open image: %s: no loader for JPEG XL images here' % jxl,
                      err)


if __name__ == '__main__':
    unittest.main()
