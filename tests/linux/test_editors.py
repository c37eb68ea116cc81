"""caretsafe in the text editors Debian ships (programs.TextEditor): gedit and mousepad (GTK 3)
and GNOME Text Editor (GTK 4) are written into and confirmed; KWrite's editor view (Qt 5, KDE
Frameworks) offers no accessibility write and takes typed keys only, and drops characters
above U+FFFF typed, so a text holding one is refused before its first key. Every result is read
through the accessibility bus by the test itself."""

import unittest

from desktop import Desktop, wait_for, wait_until_idle
from programs import TextEditor

desktop = helper = None
editors = {}
KWRITE_TEXT = "ab\na😀b"


def setUpModule():
    global desktop, helper
    desktop = Desktop().start()
    try:
        for kind in TextEditor.KINDS:
            # KWrite drops a character above U+FFFF typed: its text comes from the file.
            editors[kind] = TextEditor(desktop, kind, KWRITE_TEXT if kind == "kwrite" else "ab")
        for editor in editors.values():
            wait_until_idle(editor.pid)
        helper = desktop.helper()
    except BaseException:
        for editor in editors.values():
            editor.stop()
        desktop.stop()
        raise


def tearDownModule():
    exit_status = helper.finish() if helper else 0
    stderr = helper.stderr() if helper else b""
    for editor in editors.values():
        editor.stop()
    desktop.stop()
    assert stderr == b"", stderr
    assert exit_status == 0, exit_status


def field(editor, text, caret):
    """Waits until the editor's focused text holds `text` (a trailing line end aside: mousepad
    and KWrite show the file's last one) with the caret at `caret`; its reference."""
    def found():
        for ref, held, at in editor.focused_texts():
            if held.rstrip("\n") == text and at == caret:
                return ref
        return None
    return wait_for(found, timeout=10, what="%s holding %r, caret %d" % (editor.name, text, caret),
                    detail=lambda: repr(editor.focused_texts()))


def refill(editor, text, caret):
    """The editor's whole text replaced by `text` (typed by xdotool), the caret at `caret`."""
    editor.focus()
    desktop.xdotool_key("key", "ctrl+a", "BackSpace")
    desktop.xdotool_key("type", text)
    desktop.xdotool_key("key", "ctrl+Home", *(["Right"] * caret))
    return field(editor, text, caret)


class Editors(unittest.TestCase):
    def test_written_and_confirmed(self):
        # Each editor's text "ab", the caret after "a"; then a second insert right after the
        # first one's character above U+FFFF (GTK counts code points). The text is typed by
        # xdotool, which cannot type such a character into GTK 4 itself.
        inserts = [("Zé😀", "aZé😀b"), ("שלום", "aZé😀שלוםb")]
        for kind in ("gedit", "mousepad", "gnome-text-editor"):
            with self.subTest(kind=kind):
                editor = editors[kind]
                caret = 1
                refill(editor, "ab", caret)
                for insert, expected in inserts:
                    token = helper.captured()["token"]
                    answer = helper.ask(action="insert", token=token, text=insert)
                    self.assertEqual(answer, {"ok": True})
                    caret += len(insert)
                    field(editor, expected, caret)

    def test_kwrite_typed_only(self):
        editor = editors["kwrite"]
        editor.focus()
        desktop.xdotool_key("key", "ctrl+Home", "Right")
        field(editor, KWRITE_TEXT, 1)
        # No accessibility write: refused unless typing is allowed.
        self.assertEqual(helper.ask(action="capture"), {"ok": False, "reason": "unsupported-field"})
        # Typed, KWrite dropped both halves of each character above U+FFFF: such a text is
        # refused before its first key, and the field keeps what it held.
        answer = helper.ask(action="insert", token=helper.captured(allowTyping=True)["token"],
                            text="Zé😀")
        self.assertEqual(answer, {"ok": False, "reason": "write-unconfirmed"})
        field(editor, KWRITE_TEXT, 1)
        # Its text is the whole document, its caret counted in UTF-16 units from its start.
        rows = [
            # keys placing the caret (none: it stays where the refused insert found it), the caret
            # they place, insert, expected, caret after
            ((), 1, "Zé שלום", "aZé שלוםb\na😀b", 8),
            (("ctrl+End", "Left"), 13, "é", "aZé שלוםb\na😀éb", 14),
        ]
        held = KWRITE_TEXT
        for keys, caret, insert, expected, caret_after in rows:
            with self.subTest(insert=insert):
                if keys:
                    desktop.xdotool_key("key", *keys)
                # Captured only once the keys are shown: a busy KWrite moves its caret late, and
                # a caret that moves after the capture is a changed target.
                field(editor, held, caret)
                held = expected
                token = helper.captured(allowTyping=True)["token"]
                answer = helper.ask(action="insert", token=token, text=insert)
                self.assertEqual(answer, {"ok": True})
                field(editor, expected, caret_after)

if __name__ == "__main__":
    unittest.main()
