"""LibreOffice on a test desktop (desktop.py), as a user starts it with its GTK 3 window
system: one process showing a Writer document and a Calc sheet made for the test, a fresh
profile that asks nothing at start, and reads of its text through the accessibility bus of
our own (browsers.AccessibilityBus), never through caretsafe.

LibreOffice draws its own text: it names its toolkit "gtk" but counts offsets in UTF-16
units, and a sheet's table has a child for each of its 2^31 cells, made when asked for. So
the reads here never ask a container that manages its descendants for its children."""

import os
import subprocess
import zipfile
from xml.etree import ElementTree

from desktop import DesktopError, wait_for
from programs import ATSPI, START_TIMEOUT, Program

PROGRAM = "/usr/lib/libreoffice/program/soffice.bin"
# The exit status with which soffice.bin asks its launcher to start it again.
RESTART = 81

# FirstRun, the tip of the day and every automatic save turned off: nothing but the document.
PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry"
 xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Save/Document"><prop oor:name="AutoSave" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Recovery/AutoSave"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
"""

TEXT_P = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}p"


def _html(paragraphs):
    body = "".join("<p>%s</p>" % p for p in paragraphs)
    return '<html><head><meta charset="utf-8"></head><body>%s</body></html>' % body


class Office(Program):
    """soffice.bin showing `doc.odt` (one paragraph per entry of `paragraphs`) and
    `sheet.ods` (`cells`, rows of comma-separated values), ended by stop()."""

    def __init__(self, desktop, paragraphs, cells):
        self.folder = os.path.join(desktop.root, "office")
        self.profile = os.path.join(self.folder, "profile")
        os.makedirs(os.path.join(self.profile, "user"))
        with open(os.path.join(self.profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(PROFILE)
        env = dict(desktop.env, SAL_USE_VCLPLUGIN="gtk3")
        super().__init__(desktop, "soffice", [PROGRAM, self._installation(), "--norestore",
                                              "--nologo"], env)
        try:
            self.doc = self._convert("doc.html", _html(paragraphs), "odt")
            sheet = self._convert("sheet.csv", "\n".join(cells) + "\n", "ods")
            # A Wayland desktop runs LibreOffice as its test user.
            if hasattr(desktop, "give_to_user"):
                desktop.give_to_user(self.folder)
            self.argv += [self.doc, sheet]
            self.start()
            self.writer = wait_for(lambda: self.window_named("doc.odt"), timeout=START_TIMEOUT,
                                   what="the Writer window")
            self.calc = wait_for(lambda: self.window_named("sheet.ods"), timeout=START_TIMEOUT,
                                 what="the Calc window")
            # With no window manager the second document's window is left 1 pixel wide: its
            # toolbars (the Find toolbar among them) never show, and keys may go astray. (A
            # Wayland compositor tiles them.)
            if hasattr(desktop, "resize_window"):
                for window in (self.writer, self.calc):
                    desktop.resize_window(window, 1200, 900)
        except BaseException:
            self.stop()
            raise

    def _installation(self):
        return "-env:UserInstallation=file://" + self.profile

    def _convert(self, name, content, target):
        """A document of LibreOffice's own format, made by LibreOffice from `content`."""
        source = os.path.join(self.folder, name)
        with open(source, "w", encoding="utf-8") as f:
            f.write(content)
        for _ in range(2):
            done = subprocess.run([PROGRAM, self._installation(), "--headless", "--convert-to",
                                   target, "--outdir", self.folder, source], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=START_TIMEOUT, check=False)
            # Its first run in a new profile makes the profile and asks to be started again
            # (the launcher script does that for a user).
            if done.returncode != RESTART:
                break
        made = os.path.splitext(source)[0] + "." + target.split(":")[0]
        if not os.path.exists(made):
            raise DesktopError("LibreOffice made no %s: %s" % (made, done.stdout.decode()[-400:]))
        return made

    def saved_paragraphs(self):
        """The paragraphs of doc.odt as saved, read from its content.xml; None while the
        file is not whole (being written)."""
        try:
            with zipfile.ZipFile(self.doc) as odt:
                root = ElementTree.fromstring(odt.read("content.xml"))
        except (OSError, KeyError, zipfile.BadZipFile, ElementTree.ParseError):
            return None
        return ["".join(p.itertext()) for p in root.iter(TEXT_P)]

    # --- reads of our own -------------------------------------------------------------------

    def sheet_table(self):
        """The focused sheet's table (the one focused accessible with the Table interface)."""
        focused = int(self.bus.Atspi.StateType.FOCUSED)
        return self.find(lambda ref, bits: bits >> focused & 1 and
                         ATSPI + "Table" in self.bus.interfaces(ref))

    def cell_text(self, table, row, column):
        """A cell's text, asked of the table for that one cell."""
        cell = tuple(self.bus.call(table, ATSPI + "Table", "GetAccessibleAt",
                                   ("(ii)", (row, column)))[0])
        return self.bus.text(cell)
