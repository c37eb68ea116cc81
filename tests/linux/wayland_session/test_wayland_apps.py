"""caretsafe in applications Debian ships, native on a Wayland session (headless sway, see
tests/linux/wayland_desktop.py), through the real binary: gedit written into, KWrite (Qt 5 on
Wayland) and Thunderbird's compose Subject typed into through the compositor's virtual
keyboard. Each text is put in place and read back through the test's own accessibility
connection (programs.ProgramFields), never through caretsafe."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from desktop import wait_for  # noqa: E402
from programs import MailClient, TextEditor, editor_fields, mail_fields  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

OK = {"ok": True}
UNCONFIRMED = {"ok": False, "reason": "write-unconfirmed"}
UNSUPPORTED = {"ok": False, "reason": "unsupported-field"}

desktop = helper = None
apps = {}


def setUpModule():
    global desktop, helper
    desktop = WaylandDesktop().start()
    try:
        apps["gedit"] = editor_fields(TextEditor(desktop, "gedit", "ab"))
        apps["kwrite"] = editor_fields(TextEditor(desktop, "kwrite", "ab"))
        apps["mail"] = mail_fields(MailClient(desktop))
        helper = desktop.helper()
    except BaseException:
        for app in apps.values():
            app.stop()
        desktop.stop()
        raise


def tearDownModule():
    helper.proc.stdin.close()
    status = helper.finish()
    stderr = helper.stderr()
    for app in apps.values():
        app.stop()
    desktop.stop()
    assert stderr == b"", stderr
    assert status == 0, status


class Applications(unittest.TestCase):
    def insert(self, app, field, text, answer, expected, **options):
        """`app`'s field holding "ab", the caret after "a": inserting `text` answers `answer`
        and leaves (text, caret) `expected` in the field."""
        app.set(field, "ab", caret=1)
        app.focus(field)
        got = helper.ask(action="insert", token=helper.captured(**options)["token"], text=text)
        self.assertEqual(got, answer)
        wait_for(lambda: app.read(field) == expected, timeout=10, what=repr(expected),
                 detail=lambda: repr(app.read(field)))

    def test_gedit_written(self):
        self.insert(apps["gedit"], "text", "Zé😀 שלום", OK, ("aZé😀 שלוםb", 9))

    def test_kwrite_typed(self):
        kwrite = apps["kwrite"]
        kwrite.set("text", "ab", caret=1)
        self.assertEqual(helper.ask(action="capture"), UNSUPPORTED)
        # A character above U+FFFF would be dropped: refused before the first key.
        self.insert(kwrite, "text", "Zé😀", UNCONFIRMED, ("ab", 1), allowTyping=True)
        self.insert(kwrite, "text", "Zé שלום", OK, ("aZé שלוםb", 8), allowTyping=True)

    def test_thunderbird_subject_typed(self):
        # Gecko counts UTF-16 units: the caret after the emoji's two.
        self.insert(apps["mail"], "subject", "Zé😀 שלום", OK, ("aZé😀 שלוםb", 10),
                    allowTyping=True)


if __name__ == "__main__":
    unittest.main()
