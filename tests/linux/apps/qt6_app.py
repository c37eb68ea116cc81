"""A Qt 6 test application: window "main" with a line edit "line", a rich text edit "text", a
plain text edit "plain" and a password line edit "password". Qt counts positions in UTF-16
units; commands use code points and are converted in qt_widgets.py. Commands: see
control.py."""

import os
import sys

from PyQt6.QtCore import QSocketNotifier, QTimer
from PyQt6.QtGui import QTextCursor
from PyQt6.QtWidgets import (QApplication, QLineEdit, QPlainTextEdit, QTextEdit, QVBoxLayout,
                             QWidget)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qt_widgets import LineWidget, TextWidget, run  # noqa: E402


def main():
    app = QApplication(sys.argv[:1])
    window = QWidget()
    window.setWindowTitle("caretsafe qt6 main")
    layout = QVBoxLayout(window)
    line, text, plain, password = QLineEdit(), QTextEdit(), QPlainTextEdit(), QLineEdit()
    text.setAcceptRichText(False)
    password.setEchoMode(QLineEdit.EchoMode.Password)
    for w in (line, text, plain, password):
        layout.addWidget(w)
    keep = QTextCursor.MoveMode.KeepAnchor
    widgets = {"line": LineWidget(line), "text": TextWidget(text, keep),
               "plain": TextWidget(plain, keep), "password": LineWidget(password)}
    run(app, window, widgets, QSocketNotifier, QTimer)


if __name__ == "__main__":
    main()
