"""LibreOffice on a test desktop (desktop.py), as a user starts it with its GTK 3 window
system: one process showing a Writer document and a Calc sheet made for the test, a fresh
profile that asks nothing at start, and reads of its text through the accessibility bus of
our own (browsers.AccessibilityBus), never through caretsafe.

LibreOffice draws its own text: it names its toolkit "gtk" but counts offsets in UTF-16
units, and a sheet's table has a child for each of its 2^31 cells, made when asked for. So
the reads here never ask a container that manages its descendants for its children."""

import os
import signal
import subprocess
import zipfile
from xml.etree import ElementTree

from browsers import AccessibilityBus
from desktop import DesktopError, _start, end_process, wait_for

PROGRAM = "/usr/lib/libreoffice/program/soffice.bin"
START_TIMEOUT = 90.0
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

ATSPI = "org.a11y.atspi."
TEXT_P = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}p"
# A container that manages its descendants is looked into only with this few children.
MANAGED_CHILDREN = 64


def _html(paragraphs):
    body = "".join("<p>%s</p>" % p for p in paragraphs)
    return '<html><head><meta charset="utf-8"></head><body>%s</body></html>' % body


class Office:
    """soffice.bin showing `doc.odt` (one paragraph per entry of `paragraphs`) and
    `sheet.ods` (`cells`, rows of comma-separated values), ended by stop()."""

    def __init__(self, desktop, paragraphs, cells):
        self.desktop = desktop
        self.folder = os.path.join(desktop.root, "office")
        self.profile = os.path.join(self.folder, "profile")
        os.makedirs(os.path.join(self.profile, "user"))
        with open(os.path.join(self.profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(PROFILE)
        self.env = dict(desktop.env, SAL_USE_VCLPLUGIN="gtk3")
        self.proc = None
        self.bus = None
        self.log = open(os.path.join(self.folder, "soffice.log"), "wb")
        try:
            self.doc = self._convert("doc.html", _html(paragraphs), "odt")
            sheet = self._convert("sheet.csv", "\n".join(cells) + "\n", "ods")
            self.proc = _start([PROGRAM, self._installation(), "--norestore", "--nologo",
                                self.doc, sheet], env=self.env, stdin=subprocess.DEVNULL,
                               stdout=self.log, stderr=self.log, start_new_session=True)
            self.pid = self.proc.pid
            self.writer = wait_for(lambda: self.window_named("doc.odt"), timeout=START_TIMEOUT,
                                   what="the Writer window")
            self.calc = wait_for(lambda: self.window_named("sheet.ods"), timeout=START_TIMEOUT,
                                 what="the Calc window")
            self.bus = AccessibilityBus(desktop.a11y_address)
            self.app = wait_for(lambda: (self.bus.applications(self.pid) or [None])[0],
                                timeout=START_TIMEOUT, what="LibreOffice on the registry")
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

    def window_named(self, part):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", part],
                           env=self.desktop.env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=False)
        windows = r.stdout.decode().split()
        return int(windows[0]) if windows else None

    # --- reads of our own -------------------------------------------------------------------

    def focused_texts(self):
        """Every focused accessible with editable text in the application, as
        ((bus name, path), text, caret in LibreOffice's UTF-16 units), in tree order; the
        children of a container that manages its descendants are asked for only when it has
        few."""
        states = self.bus.Atspi.StateType
        found, stack, seen = [], [self.app], 0
        while stack and seen < 5000:
            ref = stack.pop()
            seen += 1
            try:
                bits = self.bus.state_bits(ref)
                if bits >> int(states.FOCUSED) & 1 and bits >> int(states.EDITABLE) & 1 and \
                        ATSPI + "Text" in self.bus.interfaces(ref):
                    found.append((ref, self.bus.text(ref), self.bus.caret(ref)))
                if self._few_children(ref, bits):
                    stack.extend(reversed(self.bus.children(ref)))
            except Exception:  # noqa: BLE001 (an accessible that went away)
                continue
        return found

    def _few_children(self, ref, bits):
        # Writer's document manages its descendants too, and has one child per paragraph
        # on screen.
        if not bits >> int(self.bus.Atspi.StateType.MANAGES_DESCENDANTS) & 1:
            return True
        return self.bus.prop(ref, ATSPI + "Accessible", "ChildCount") <= MANAGED_CHILDREN

    def sheet_table(self):
        """The focused sheet's table (the one focused accessible with the Table interface)."""
        states = self.bus.Atspi.StateType
        stack = [self.app]
        while stack:
            ref = stack.pop()
            bits = self.bus.state_bits(ref)
            if bits >> int(states.FOCUSED) & 1 and ATSPI + "Table" in self.bus.interfaces(ref):
                return ref
            if self._few_children(ref, bits):
                stack.extend(reversed(self.bus.children(ref)))
        return None

    def cell_text(self, table, row, column):
        """A cell's text, asked of the table for that one cell."""
        cell = tuple(self.bus.call(table, ATSPI + "Table", "GetAccessibleAt",
                                   ("(ii)", (row, column)))[0])
        return self.bus.text(cell)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                end_process(self.pid, timeout=10.0, proc=self.proc)
            self.proc.wait()
            # What it started in its session (none is expected), by the group's id.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc = None
        self.log.close()

