"""The keys map: the ready maps for feh and nsxiv hands, a keys file changing
only what it names, and a file that cannot be used refused with its line and
reason before the program starts; then in real windows on a private Xvfb,
keys and buttons sent through XTest: first and last, wrapping as the map
says, the mouse's buttons, and marks (counted in the status line, visited,
copied, trashed after one question, and the list narrowed to them)."""
import os
import shutil
import tempfile
import unittest

# gio reads the trash's place once per process, at its first use.
TRASH_HOME = tempfile.mkdtemp(prefix='viewer-keys-trash-')
os.environ['XDG_DATA_HOME'] = TRASH_HOME

import test_viewer  # noqa: E402  the viewer's package on sys.path
import test_viewer_window as base  # noqa: E402  the private Xvfb and its helpers
import xclient  # noqa: E402
from imagerenderer_viewer import keymap  # noqa: E402
from test_viewer_photo import noise  # noqa: E402


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()
    shutil.rmtree(TRASH_HOME)


class ReadyMapTests(unittest.TestCase):
    def test_each_map_keeps_the_habits_of_its_hands(self):
        # (map, key, Control held, the action it does)
        cases = [
            ('default', 'f', False, 'fit'), ('default', 'F', False, 'fit'),  # Caps Lock
            ('default', 'g', False, 'first_image'), ('default', 'G', False, 'last_image'),
            ('default', 'space', False, 'next_image'), ('default', 'w', False, 'fit_down'),
            ('default', 'greater', False, 'turn_right'), ('default', 'less', False, 'turn_left'),
            ('default', 'm', False, 'mark'), ('default', 'bar', False, 'mirror'),
            ('default', 'Double-Button1', False, 'fullscreen'),
            ('default', 'Button1', False, None),  # a press there starts a drag
            ('default', 'Button3', False, 'thumbnails'),
            ('default', 'Button9', False, 'next_image'),
            ('default', 'c', True, 'copy_marked'), ('default', 'c', False, 'copy_path'),
            ('default', 'Delete', True, 'trash_marked'),
            ('feh', 'f', False, 'fullscreen'), ('feh', 'slash', False, 'fit'),
            ('feh', 'Button1', False, 'next_image'), ('feh', 'Button5', False, 'next_image'),
            ('feh', 'Delete', False, None), ('feh', 'Delete', True, 'trash'),
            ('feh', 'g', False, 'first_image'),  # what the map leaves as built in
            ('nsxiv', 'f', False, 'fullscreen'), ('nsxiv', 'W', False, 'fit'),
            ('nsxiv', 'w', False, 'fit_down'), ('nsxiv', 'equal', False, 'actual_size'),
            ('nsxiv', 'Button1', False, 'click_side'), ('nsxiv', 'Return', False, 'thumbnails'),
            ('nsxiv', 'N', False, 'next_mark'), ('nsxiv', 'n', False, 'next_image'),
            ('nsxiv', 'M', False, None), ('nsxiv', 'x', True, 'copy_marked'),
        ]
        maps = dict((name, keymap.load(name)) for name in keymap.READY)
        for name, key, control, action in cases:
            self.assertEqual(maps[name].action(key, control), action, (name, key, control))
        self.assertEqual(dict((name, maps[name].wrap) for name in maps),
                         {'default': False, 'feh': True, 'nsxiv': False})
        self.assertIn('keys (the ends wrap):', maps['feh'].help_text())

    def test_a_keys_file_changes_only_what_it_names(self):
        home = tempfile.mkdtemp(prefix='viewer-keys-config-')
        self.addCleanup(shutil.rmtree, home)
        environ = {'XDG_CONFIG_HOME': os.path.join(home, 'config'), 'HOME': home}
        self.assertEqual(keymap.load(environ=environ).bindings,
                         keymap.load('default').bindings)  # no file yet
        # (the file's text, (key, Control, Alt) -> action, wrap)
        cases = [
            ('# mine\nwrap on\nx = quit   # as feh\nf = fullscreen\nq = none\n'
             'Control-Alt-t = thumbnails\nnumbersign = mark\n',
             {('x', False, False): 'quit', ('f', False, False): 'fullscreen',
              ('q', False, False): None, ('Q', False, False): None,
              ('t', True, True): 'thumbnails', ('t', False, False): 'thumbnails',
              ('numbersign', False, False): 'mark', ('n', False, False): 'next_image'},
             True),
            ('map nsxiv\nf = fit\n',
             {('f', False, False): 'fit', ('Button1', False, False): 'click_side'}, False),
        ]
        path = os.path.join(home, 'config', 'imagerenderer-view', 'keys')
        os.makedirs(os.path.dirname(path))
        for text, expected, wrap in cases:
            with open(path, 'w') as stream:
                stream.write(text)
            for loaded in (keymap.load(environ=environ), keymap.load(path)):
                for (key, control, alt), action in expected.items():
                    self.assertEqual(loaded.action(key, control, alt), action, (text, key))
                self.assertEqual(loaded.wrap, wrap, text)
        # Without XDG_CONFIG_HOME, under HOME's .config.
        self.assertEqual(keymap.default_path({'HOME': home}),
                         os.path.join(home, '.config', 'imagerenderer-view', 'keys'))

    def test_lines_that_cannot_be_used_are_refused_with_their_place_and_reason(self):
        cases = [
            ('n = next_imge', "mine:1: unknown action 'next_imge' (the actions: next_image, "),
            ('\n# two\nNoSuchKey = quit', "mine:3: unknown key 'NoSuchKey'"),
            ('Button12 = quit', "mine:1: unknown key 'Button12'"),
            ('Hyper-x = quit', "mine:1: unknown key 'Hyper-x'"),
            ('Control- = quit', "mine:1: unknown key 'Control-'"),
            ('map vim', "mine:1: unknown map 'vim' (ready maps: default, feh, nsxiv)"),
            ('wrap maybe', "mine:1: wrap is on or off, not 'maybe'"),
            ('f fullscreen', 'mine:1: not "KEY = ACTION", "map NAME" or "wrap on|off": '
                             "'f fullscreen'"),
        ]
        for text, message in cases:
            with self.assertRaises(keymap.KeyMapError) as caught:
                keymap.parse(text, 'mine')
            self.assertTrue(str(caught.exception).startswith(message),
                            (text, str(caught.exception)))

    def test_the_program_refuses_a_keys_file_it_cannot_use_before_it_starts(self):
        home = tempfile.mkdtemp(prefix='viewer-keys-config-')
        self.addCleanup(shutil.rmtree, home)
        path = os.path.join(home, 'imagerenderer-view', 'keys')
        os.makedirs(os.path.dirname(path))
        with open(path, 'w') as stream:
            stream.write('n = next_image\nspace = fly\n')
        missing = os.path.join(home, 'nothing-here')
        # (arguments, environment, what standard error says)
        cases = [
            (['--keys', path], {}, "viewer: cannot use the keys: %s:2: unknown action 'fly'"
             % path),
            ([], {'XDG_CONFIG_HOME': home}, "viewer: cannot use the keys: %s:2: unknown "
             "action 'fly'" % path),
            (['--keys', missing], {}, 'viewer: cannot use the keys: %s: No such file' % missing),
        ]
        for args, env, said in cases:
            status, out, err = test_viewer.run_viewer(['--offscreen'] + args, env)
            self.assertEqual(status, 2, err)
            self.assertTrue(err.startswith(said), err)
            self.assertNotIn('Traceback', err)
        status, out, err = test_viewer.run_viewer(['--offscreen', '--keys', 'nsxiv', '--out',
                                                   home])
        self.assertEqual(status, 0, err)


class KeysWindowTests(base.WindowCase):
    def open_with(self, paths, keys='default', size=(200, 150)):
        return self.open(paths, size, keys=keymap.load(keys))

    def press(self, app, keysym, *held):
        """`keysym` typed with the modifier keys `held`, and its work done."""
        x = base.X
        codes = [xclient._x11.XKeysymToKeycode(x.display, xclient._x11.XStringToKeysym(
            name.encode('ascii'))) for name in held]
        for code in codes:
            xclient._xtst.XTestFakeKeyEvent(x.display, code, 1, 0)
        x.key(keysym)
        for code in reversed(codes):
            xclient._xtst.XTestFakeKeyEvent(x.display, code, 0, 0)
        x.sync()
        self.settle(app)

    def images(self, count, prefix='i'):
        return [self.write('%s%d.png' % (prefix, i), noise(30 + i, 20, 3, seed=i))
                for i in range(count)]

    def test_first_last_and_the_ends_wrap_as_the_map_says(self):
        paths = self.images(3)
        # (map, [(key, Shift held, index after)])
        cases = [
            ('default', [('G', True, 2), ('space', False, 2), ('g', False, 0),
                         ('BackSpace', False, 0), ('End', False, 2)]),
            ('feh', [('G', True, 2), ('space', False, 0), ('BackSpace', False, 2),
                     ('Right', False, 0)]),
        ]
        for name, script in cases:
            app = self.open_with(paths, name)
            for key, shift, index in script:
                self.press(app, key, *(['Shift_L'] if shift else []))
                self.assertEqual(app.photos.index, index, (name, key))
                self.assertEqual(app.window.session.picture.name, paths[index], (name, key))
            app.close()

    def test_the_mouse_buttons_do_what_the_map_binds(self):
        paths = self.images(3)
        app = self.open_with(paths, 'nsxiv', size=(300, 150))
        window = app.window
        x = base.X
        # (where the pointer is, the button, the image after)
        script = [((250, 70), 1, 1), ((250, 70), 1, 2), ((20, 70), 1, 1), ((150, 70), 9, 2),
                  ((150, 70), 8, 1)]
        for (px, py), button, index in script:
            self.pointer_at(window, px, py)
            x.click(button)
            x.sync()
            self.settle(app)
            self.assertEqual(app.photos.index, index, ((px, py), button))
        root = (window.area.winfo_rootx(), window.area.winfo_rooty())
        x.drag((root[0] + 250, root[1] + 70), (root[0] + 200, root[1] + 60))  # no click
        self.settle(app)
        self.assertEqual(app.photos.index, 1)
        app.close()
        app = self.open_with(paths)
        window = app.window
        self.pointer_at(window, 100, 70)
        x.click(1)  # a click of the built-in map changes nothing; a second is a double-click
        x.click(1)
        x.sync()
        self.settle(app)
        self.assertEqual(app.photos.index, 0)
        self.assertIsNotNone(window.saved_geometry)  # fullscreen

    def test_marks_are_counted_visited_copied_and_narrow_the_list(self):
        paths = self.images(5)
        app = self.open_with(paths)
        window, photos = app.window, app.photos
        status = lambda: window.status['text']  # noqa: E731
        self.assertNotIn('marked', status())
        for key in ('m', 'n', 'n', 'm', 'n', 'n', 'm'):  # 0, 2 and 4
            self.press(app, key)
        self.assertIn('* 3 marked', status())
        self.press(app, 'm')  # 4 again: unmarked
        self.assertIn('2 marked', status())
        self.assertNotIn('* 2 marked', status())
        self.press(app, 'p', 'Control_L')
        self.assertEqual((photos.index, '* 2 marked' in status()), (2, True))
        self.press(app, 'p', 'Control_L')
        self.assertEqual(photos.index, 0)
        self.press(app, 'p', 'Control_L')
        self.assertIn('no marked image that way', status())
        self.press(app, 'c', 'Control_L')
        self.assertEqual(self.root.clipboard_get(),
                         '\n'.join(os.path.abspath(p) for p in (paths[0], paths[2])))
        self.press(app, 'o')
        self.assertEqual([e.source for e in photos.entries], [paths[0], paths[2]])
        self.assertIn('showing the 2 marked images', status())
        self.assertRegex(status(), r'\b1 ?/ ?2\b')
        self.press(app, 'n')
        self.assertEqual(window.session.picture.name, paths[2])
        self.press(app, 'o')  # all again, the image shown still current
        self.assertEqual(([e.source for e in photos.entries], photos.index), (paths, 2))
        self.press(app, 'm', 'Control_L')
        self.assertIn('no image marked', status())
        self.assertNotIn('2 marked', status())
        self.press(app, 'o')
        self.assertIn('no image marked', status())
        self.assertEqual(len(photos), 5)

    def test_the_marked_files_go_to_the_trash_after_one_question(self):
        paths = self.images(4, 'trash')
        app = self.open_with(paths)
        window, photos = app.window, app.photos
        for key in ('n', 'm', 'n', 'n', 'm'):  # 1 and 3; 3 shown
            self.press(app, key)
        self.press(app, 'Delete', 'Control_L')
        self.assertIn('move 2 marked files to the trash? y', window.status['text'])
        self.press(app, 'Escape')  # anything but y keeps them, and does nothing else
        self.assertIsNotNone(app.window)
        self.assertIn('kept the marked files', window.status['text'])
        self.assertTrue(all(os.path.exists(p) for p in paths))
        self.press(app, 'Delete', 'Control_L')
        self.press(app, 'y')
        self.assertEqual([os.path.exists(p) for p in paths], [True, False, True, False])
        for gone in (paths[1], paths[3]):
            name = os.path.basename(gone)
            self.assertTrue(os.path.isfile(os.path.join(TRASH_HOME, 'Trash', 'files', name)))
        self.assertEqual([e.source for e in photos.entries], [paths[0], paths[2]])
        self.assertEqual(window.session.picture.name, paths[2])  # the one before the last
        self.assertIn('moved 2 files to the trash', window.status['text'])
        self.assertNotIn('marked', window.status['text'])
        self.assert_shows(window, 'after the trash')

    def test_the_marked_set_leaves_out_each_file_changed_since_it_was_shown(self):
        paths = self.images(4, 'changed')
        other = self.write('other.png', noise(50, 40, 3, seed=7))
        app = self.open_with(paths)
        window, photos = app.window, app.photos
        for key in ('m', 'n', 'm', 'n', 'm', 'n', 'm'):  # all four; 3 shown
            self.press(app, key)
        os.rename(other, paths[1])  # the name of a marked one names another file now
        self.root.clipboard_clear()
        self.press(app, 'c', 'Control_L')
        self.assertEqual(self.root.clipboard_get(),
                         '\n'.join(os.path.abspath(paths[i]) for i in (0, 2, 3)))
        self.assertIn('not copied: changed1.png changed since it was read', window.notes[-1])
        # The mark was on the picture seen, not on what the name holds now.
        self.assertFalse(window.actions.marks.marked(photos.entries[1]))
        self.assertEqual(len(window.actions.marks), 3)
        os.remove(paths[2])
        self.press(app, 'Delete', 'Control_L')
        self.assertIn('move 3 marked files to the trash? y', window.status['text'])
        self.press(app, 'y')
        # Each file checked on its own: the others go after the one question.
        self.assertEqual([os.path.exists(p) for p in paths], [False, True, False, False])
        for name, trashed in [('changed0.png', True), ('changed1.png', False),
                              ('changed2.png', False), ('changed3.png', True)]:
            self.assertEqual(os.path.isfile(os.path.join(TRASH_HOME, 'Trash', 'files', name)),
                             trashed, name)
        self.assertIn('moved 2 files to the trash', window.status['text'])
        self.assertIn('not moved to the trash: changed2.png is gone', window.notes[-1])
        self.assertEqual([e.source for e in photos.entries], [paths[1]])
        self.assert_shows(window, 'after the marked trash')


if __name__ == '__main__':
    unittest.main()
