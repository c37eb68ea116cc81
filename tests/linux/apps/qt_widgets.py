"""What the Qt test applications share, whichever Qt binding runs them (PyQt5 for Qt 5,
PyQt6 for Qt 6): the wrappers that give their widgets the command protocol's code-point
positions (Qt counts UTF-16 units), and the main loop. Commands: see control.py."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402


class LineWidget:
    """A QLineEdit."""

    def __init__(self, line):
        self.w = line

    def text(self):
        return self.w.text()

    def caret(self):
        return control.code_point_index(self.w.text(), self.w.cursorPosition())

    def selection(self):
        t = self.w.text()
        if self.w.hasSelectedText():
            start = self.w.selectionStart()
            length = len(self.w.selectedText().encode("utf-16-le")) // 2
            return (control.code_point_index(t, start), control.code_point_index(t, start + length))
        c = self.caret()
        return (c, c)

    def set_text(self, text):
        self.w.setText(text)

    def set_caret(self, n):
        self.w.deselect()
        self.w.setCursorPosition(control.utf16_index(self.w.text(), n))

    def set_selection(self, a, b):
        t = self.w.text()
        ua, ub = control.utf16_index(t, a), control.utf16_index(t, b)
        self.w.setSelection(ua, ub - ua)

    def focus(self):
        self.w.window().activateWindow()
        self.w.setFocus()


class TextWidget:
    """A QTextEdit or QPlainTextEdit; `keep_anchor` is the binding's QTextCursor KeepAnchor."""

    def __init__(self, edit, keep_anchor):
        self.w = edit
        self.keep_anchor = keep_anchor

    def text(self):
        return self.w.toPlainText()

    def caret(self):
        return control.code_point_index(self.text(), self.w.textCursor().position())

    def selection(self):
        cursor = self.w.textCursor()
        t = self.text()
        return (control.code_point_index(t, cursor.selectionStart()),
                control.code_point_index(t, cursor.selectionEnd()))

    def set_text(self, text):
        self.w.setPlainText(text)

    def set_caret(self, n):
        cursor = self.w.textCursor()
        cursor.setPosition(control.utf16_index(self.text(), n))
        self.w.setTextCursor(cursor)

    def set_selection(self, a, b):
        t = self.text()
        cursor = self.w.textCursor()
        cursor.setPosition(control.utf16_index(t, a))
        cursor.setPosition(control.utf16_index(t, b), self.keep_anchor)
        self.w.setTextCursor(cursor)

    def focus(self):
        self.w.window().activateWindow()
        self.w.setFocus()


def run(app, window, widgets, notifier_class, timer_class):
    """Shows `window`, answers commands for `widgets` (name -> wrapper) until quit. The
    binding's QSocketNotifier and QTimer classes are passed in."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)

    def focused():
        f = app.focusWidget()
        for name, w in widgets.items():
            if f is w.w:
                return name
        return None

    controller = control.Controller(widgets, focused, lambda name: window.isActiveWindow(),
                                    app.quit)
    # Qt 5's enumerations are the class's own attributes; Qt 6's are scoped.
    read = getattr(notifier_class, "Read", None) or notifier_class.Type.Read
    notifier = notifier_class(0, read)

    def on_input():
        if not controller.readable():
            notifier.setEnabled(False)

    notifier.activated.connect(on_input)
    window.show()

    def announce():
        control.write({"ready": True, "pid": os.getpid(),
                       "windows": {"main": int(window.winId())},
                       "widgets": {name: "main" for name in widgets}})

    timer_class.singleShot(0, announce)
    app.exec()
