"""A Qt 5 test application: window "main" with line edits "line" and "line2", a password line
edit and a read-only one. Qt counts positions in UTF-16 units; commands use code points and
are converted in qt_widgets.py. Commands: see control.py."""

import os
import sys

from PyQt5.QtCore import QSocketNotifier, QTimer
from PyQt5.QtWidgets import QApplication, QLineEdit, QVBoxLayout, QWidget

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qt_widgets import LineWidget, run  # noqa: E402


def main():
    app = QApplication(sys.argv[:1])
    window = QWidget()
    window.setWindowTitle("caretsafe qt5 main")
    layout = QVBoxLayout(window)
    line, line2, password, readonly = QLineEdit(), QLineEdit(), QLineEdit(), QLineEdit()
    password.setEchoMode(QLineEdit.Password)
    readonly.setReadOnly(True)
    for w in (line, line2, password, readonly):
        layout.addWidget(w)
    widgets = {"line": LineWidget(line), "line2": LineWidget(line2),
               "password": LineWidget(password), "readonly": LineWidget(readonly)}
    run(app, window, widgets, QSocketNotifier, QTimer)


if __name__ == "__main__":
    main()
