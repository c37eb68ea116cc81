"""caretsafe in Thunderbird's compose window (programs.MailClient): its Subject field takes
typed keys only (Gecko's accessibility write changes nothing) and is typed into and confirmed;
so is its HTML body, or the paragraph of it that holds the caret. Every result is read through
the accessibility bus by the test itself."""

import unittest

from desktop import Desktop, wait_for, wait_until_idle
from programs import MailClient

desktop = mail = helper = None


def setUpModule():
    global desktop, mail, helper
    desktop = Desktop().start()
    try:
        mail = MailClient(desktop)
        wait_until_idle(mail.pid)
        helper = desktop.helper()
    except BaseException:
        if mail:
            mail.stop()
        desktop.stop()
        raise


def tearDownModule():
    exit_status = helper.finish() if helper else 0
    stderr = helper.stderr() if helper else b""
    if mail:
        mail.stop()
    desktop.stop()
    assert stderr == b"", stderr
    assert exit_status == 0, exit_status


def refill(field, text, caret):
    """The field's text replaced by `text` (typed by xdotool), the caret after `caret`
    characters of it."""
    mail.focus(field)
    desktop.xdotool_key("key", "ctrl+a", "BackSpace")
    desktop.xdotool_key("type", text)
    desktop.xdotool_key("key", "Home", *(["Right"] * caret))
    def held():
        return mail.text(field), mail.bus.caret(field)
    wait_for(lambda: held() == (text, caret), what="%r, caret %d" % (text, caret),
             detail=lambda: repr(held()))


class Compose(unittest.TestCase):
    def test_subject_typed_and_confirmed(self):
        refill(mail.subject, "ab", 1)
        self.assertEqual(helper.ask(action="capture"), {"ok": False, "reason": "unsupported-field"})
        # The same field three times in a row: each insert whole, after the one before.
        subject = "ab"
        for n in range(3):
            with self.subTest(insert=n):
                token = helper.captured(allowTyping=True)["token"]
                answer = helper.ask(action="insert", token=token, text="Zé😀 שלום ")
                self.assertEqual(answer, {"ok": True})
                subject = subject[:-1] + "Zé😀 שלום " + "b"
                wait_for(lambda: mail.text(mail.subject) == subject, what=repr(subject),
                         detail=lambda: repr(mail.text(mail.subject)))

    def test_html_body_typed_and_confirmed(self):
        """The body is the compose window's document: holding its text itself, it is the
        field; holding paragraphs (once Enter was pressed), the paragraph with the caret is."""
        refill(mail.body, "ab", 1)
        self.assertEqual(helper.ask(action="capture"), {"ok": False, "reason": "unsupported-field"})
        answer = helper.ask(action="insert", token=helper.captured(allowTyping=True)["token"],
                            text="Zé😀 שלום")
        self.assertEqual(answer, {"ok": True})
        wait_for(lambda: mail.text(mail.body) == "aZé😀 שלוםb", what="the body's text",
                 detail=lambda: repr(mail.text(mail.body)))
        # Two paragraphs, the caret in the second one after "c".
        desktop.xdotool_key("key", "End", "Return")
        desktop.xdotool_key("type", "cd")
        desktop.xdotool_key("key", "Left")

        def paragraphs():
            return [mail.text(p) for p in mail.bus.children(mail.body)]

        def second_caret():
            return mail.bus.caret(mail.bus.children(mail.body)[1])
        # Captured only once Left is shown too: a caret that moves after the capture is a
        # changed target.
        wait_for(lambda: paragraphs() == ["aZé😀 שלוםb", "cd"] and second_caret() == 1,
                 what="two paragraphs, the caret after \"c\"",
                 detail=lambda: repr((mail.text(mail.body), paragraphs())))
        answer = helper.ask(action="insert", token=helper.captured(allowTyping=True)["token"],
                            text="é😀")
        self.assertEqual(answer, {"ok": True})
        wait_for(lambda: paragraphs() == ["aZé😀 שלוםb", "cé😀d"],
                 what="the second paragraph", detail=lambda: repr(paragraphs()))

if __name__ == "__main__":
    unittest.main()
