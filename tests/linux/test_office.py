"""caretsafe in LibreOffice (office.py): a Writer paragraph is written and a Calc cell being
edited typed into, both confirmed, at the caret also after a character above U+FFFF
(LibreOffice counts UTF-16 units although it says "gtk"), and a capture with the focus on a
sheet or in the Find toolbar leaves Calc idle. Every result is read through the accessibility bus by the test itself."""

import os
import time
import unittest

from desktop import Desktop, cpu_seconds, wait_for, wait_until_idle
from office import Office

desktop = office = helper = None

# Writer's paragraphs, one per case below, in order.
PARAGRAPHS = ["ab", "a😀b", "😀😀"]


def setUpModule():
    global desktop, office, helper
    desktop = Desktop().start()
    try:
        office = Office(desktop, PARAGRAPHS, ["ab,x", "1,2"])
        # Keys that come while it still lays out its documents may be lost.
        wait_until_idle(office.pid)
        helper = desktop.helper()
    except BaseException:
        desktop.stop()
        raise


def tearDownModule():
    exit_status = helper.finish() if helper else 0
    stderr = helper.stderr() if helper else b""
    if office:
        office.stop()
    desktop.stop()
    assert stderr == b"", stderr
    assert exit_status == 0, exit_status


def units(text):
    return len(text.encode("utf-16-le")) // 2


def keys(*names):
    for name in names:
        desktop.xdotool_key("key", name)


def focused_text(text, caret):
    """Waits until a focused editable text holds `text` with the caret at `caret` (UTF-16)."""
    return wait_for(lambda: next((f for f in office.focused_texts()
                                  if f[1] == text and f[2] == caret), None),
                    what="a focused text %r, caret %d" % (text, caret),
                    detail=lambda: repr(office.focused_texts()))


class Writer(unittest.TestCase):
    def test_paragraphs(self):
        rows = [
            # paragraph, caret (characters), insert, expected
            (0, 1, "Zé😀", "aZé😀b"),
            (1, 2, "Z", "a😀Zb"),  # the caret's offset counts the emoji as two
            (2, 1, "é", "😀é😀"),
        ]
        # Calc's sheet goes on saying it is focused after its window has stopped being the
        # active one: once found there, it must never be taken for Writer's focus.
        desktop.focus_window(office.calc)
        keys("Escape", "ctrl+Home")
        wait_for(office.sheet_table, what="the sheet's table")
        self.assertEqual(helper.ask(action="capture"), {"ok": False, "reason": "unsupported-field"})
        desktop.focus_window(office.writer)
        for index, caret, insert, expected in rows:
            with self.subTest(paragraph=PARAGRAPHS[index]):
                keys("ctrl+Home", *(["Down"] * index), "Home", *(["Right"] * caret))
                before = PARAGRAPHS[index]
                focused_text(before, units(before[:caret]))
                answer = helper.ask(action="insert", token=helper.captured()["token"], text=insert)
                self.assertEqual(answer, {"ok": True})
                # The caret after the inserted text, as typing would leave it.
                focused_text(expected, units(before[:caret] + insert))
        # Written into the document itself: what Writer saves holds every insert.
        saved = os.stat(office.doc).st_mtime_ns
        keys("ctrl+s")
        wait_for(lambda: os.stat(office.doc).st_mtime_ns != saved, what="Writer saving")
        wait_for(lambda: office.saved_paragraphs() == [row[3] for row in rows],
                 what="the saved paragraphs", detail=lambda: repr(office.saved_paragraphs()))


class Calc(unittest.TestCase):
    def test_cell_being_edited(self):
        """A write into a cell being edited shows in it and reads back, but Calc keeps the cell
        as it was when Enter is pressed: such a cell takes typed keys only."""
        desktop.focus_window(office.calc)
        keys("Escape", "ctrl+Home", "F2", "Home", "Right")
        focused_text("ab", 1)
        self.assertEqual(helper.ask(action="capture"), {"ok": False, "reason": "unsupported-field"})
        token = helper.captured(allowTyping=True)["token"]
        self.assertEqual(helper.ask(action="insert", token=token, text="Zé😀"), {"ok": True})
        focused_text("aZé😀b", 5)
        keys("Return")
        table = wait_for(office.sheet_table, what="the sheet's table")
        wait_for(lambda: office.cell_text(table, 0, 0) == "aZé😀b", what="the cell's text",
                 detail=lambda: repr(office.cell_text(table, 0, 0)))

    def test_find_toolbar(self):
        """Ctrl+F puts the focus into the Find toolbar's entry, which is a GTK entry of Calc's
        own and counts code points, not UTF-16 units: a capture there leaves Calc idle (one
        such capture once kept Calc busy for over a minute), and two inserts in a row, the
        second after an emoji, are exact."""
        desktop.focus_window(office.calc)
        keys("Escape", "ctrl+Home", "ctrl+f")
        focused_text("", 0)
        answer = capture_leaving_calc_idle(self)
        self.assertTrue(answer.get("ok"), answer)
        self.assertEqual(helper.ask(action="insert", token=answer["token"], text="Zé😀"),
                         {"ok": True})
        focused_text("Zé😀", 3)
        token = helper.captured()["token"]
        self.assertEqual(helper.ask(action="insert", token=token, text="ab"), {"ok": True})
        focused_text("Zé😀ab", 5)
        keys("Escape")  # closes the toolbar, back to the sheet

    def test_sheet_focused_costs_nothing_lasting(self):
        """The sheet's table says it is focused and has 2^31 children, made when asked for: a
        capture is refused, and Calc is idle right after it."""
        desktop.focus_window(office.calc)
        keys("Escape", "ctrl+Home")
        table = wait_for(office.sheet_table, what="the sheet's table")
        answer = capture_leaving_calc_idle(self)
        self.assertEqual(answer, {"ok": False, "reason": "unsupported-field"})
        self.assertEqual(office.cell_text(table, 1, 0), "1")


def capture_leaving_calc_idle(test):
    """One capture, once Calc is idle; fails the test if Calc works a second or more in the
    5 s after it. The answer."""
    wait_until_idle(office.pid)
    answer = helper.ask(action="capture")
    before = cpu_seconds(office.pid)
    time.sleep(5)
    spent = cpu_seconds(office.pid) - before
    test.assertLess(spent, 1.0, "Calc worked %.2f s after the capture" % spent)
    return answer

if __name__ == "__main__":
    unittest.main()
