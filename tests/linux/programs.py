"""Applications that Debian ships, started on a test desktop (desktop.py or
wayland_desktop.py) as a user starts them, and read through an accessibility-bus connection of
our own (browsers.AccessibilityBus), never through caretsafe: what a test checks after an
insert is what the application itself holds.

A Program runs in a session of its own, its output in a log beside the desktop's files, and
is ended with everything it started by stop(). Its reads never ask a container that manages
its descendants for its children unless it has few of them (a LibreOffice sheet has 2^31)."""

import json
import os
import signal
import subprocess

from browsers import AccessibilityBus
from desktop import _start, end_process, wait_for

ATSPI = "org.a11y.atspi."
ATSPI_TEXT = ATSPI + "Text"
START_TIMEOUT = 90.0
# A container that manages its descendants is looked into only with this few children
# (Writer's document manages them too and has one child per paragraph on screen).
MANAGED_CHILDREN = 64
# Enough for the deepest focus here (Thunderbird's compose window) and far below a sheet.
MAX_NODES = 8000


class Program:
    """`argv` started in `env` on `desktop`; `name` names its log. start() waits until the
    application is on the accessibility registry."""

    def __init__(self, desktop, name, argv, env, cwd=None):
        self.desktop = desktop
        self.name = name
        self.argv = argv
        self.env = env
        self.cwd = cwd or desktop.home
        self.proc = None
        self.pid = None
        self.bus = None
        self.app = None
        self.log_path = os.path.join(desktop.root, "%s.log" % name)
        self.log = open(self.log_path, "ab")

    def start(self, timeout=START_TIMEOUT):
        try:
            # A Wayland desktop runs its applications as its test user (setpriv, which execs
            # the program: the pid is the application's).
            launch = getattr(self.desktop, "start_as_user", None)
            if launch is None:
                launch = lambda argv, env, **options: _start(argv, env=env, **options)  # noqa: E731
            self.proc = launch(self.argv, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                               stdout=self.log, stderr=self.log, start_new_session=True)
            self.pid = self.proc.pid
            self.bus = AccessibilityBus(self.desktop.a11y_address)
            self.app = wait_for(lambda: (self.bus.applications(self.pid) or [None])[0],
                                timeout=timeout, what="%s on the registry" % self.name,
                                detail=self.log_tail)
        except BaseException:
            self.stop()
            raise
        return self

    def log_tail(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def window_named(self, part):
        """A window of the desktop's on screen whose title holds `part` (an X window's id, or
        on a Wayland desktop the compositor's view of this program); None while there is
        none."""
        if hasattr(self.desktop, "swaymsg"):
            return next((w["id"] for w in self.desktop.windows()
                         if w["pid"] == self.pid and part in (w.get("name") or "")), None)
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", part],
                           env=self.desktop.env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=False)
        windows = r.stdout.decode().split()
        return int(windows[0]) if windows else None

    # --- reads of our own -------------------------------------------------------------------

    def nodes(self, root=None):
        """The application's accessibles in tree order, from `root` (the application), never
        into a container that manages many descendants."""
        stack, seen = [root or self.app], 0
        while stack and seen < MAX_NODES:
            ref = stack.pop()
            seen += 1
            try:
                bits = self.bus.state_bits(ref)
                yield ref, bits
                if self._few_children(ref, bits):
                    stack.extend(reversed(self.bus.children(ref)))
            except Exception:  # noqa: BLE001 (an accessible that went away)
                continue

    def _few_children(self, ref, bits):
        if not bits >> int(self.bus.Atspi.StateType.MANAGES_DESCENDANTS) & 1:
            return True
        return self.bus.prop(ref, ATSPI + "Accessible", "ChildCount") <= MANAGED_CHILDREN

    def focused_texts(self):
        """Every focused accessible with editable text, as ((bus name, path), text, caret in
        the application's own units), in tree order."""
        states = self.bus.Atspi.StateType
        found = []
        for ref, bits in self.nodes():
            try:
                if bits >> int(states.FOCUSED) & 1 and bits >> int(states.EDITABLE) & 1 and \
                        ATSPI + "Text" in self.bus.interfaces(ref):
                    found.append((ref, self.bus.text(ref), self.bus.caret(ref)))
            except Exception:  # noqa: BLE001
                continue
        return found

    def find(self, predicate):
        """The first accessible for which predicate(ref, bits) holds; None when none does."""
        for ref, bits in self.nodes():
            try:
                if predicate(ref, bits):
                    return ref
            except Exception:  # noqa: BLE001
                continue
        return None

    def named(self, name, role=None):
        """The first accessible of that name (and role name, when given)."""
        return self.find(lambda ref, _bits: self.bus.prop(ref, ATSPI + "Accessible", "Name") ==
                         name and (role is None or self.bus.role_name(ref) == role))

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                end_process(self.pid, timeout=10.0, proc=self.proc)
            self.proc.wait()
            # What it started in its session, by the group's id.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc = None
        if not self.log.closed:
            self.log.close()


def press(desktop, *keys):
    """Presses keys ("ctrl+Home", "Right") as a user's keyboard would: through XTest on X11,
    through the compositor's virtual keyboard (wtype) on a Wayland desktop."""
    if not keys:
        return
    if not hasattr(desktop, "swaymsg"):
        desktop.xdotool_key("key", *keys)
        return
    argv = ["wtype"]
    for key in keys:
        *modifiers, name = key.split("+")
        for m in modifiers:
            argv += ["-M", m]
        argv += ["-k", name]
        for m in reversed(modifiers):
            argv += ["-m", m]
    desktop.run_as_user(argv)


def type_text(desktop, text):
    """Types text as press() presses keys."""
    if hasattr(desktop, "swaymsg"):
        desktop.run_as_user(["wtype", "--", text])
    else:
        desktop.xdotool_key("type", text)


def _owned_file(desktop, path, content):
    """Writes a file the desktop's applications may change (a Wayland desktop runs them as its
    test user)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    uid = getattr(desktop, "uid", None)
    if uid is not None:
        os.chown(os.path.dirname(path), uid, desktop.gid)
        os.chown(path, uid, desktop.gid)
    return path


class TextEditor(Program):
    """A text editor showing one file that holds `text`, its window found by the editor's
    pid (an X window's _NET_WM_PID, or the compositor's view)."""

    KINDS = {
        "gedit": ["gedit", "--new-window"],             # GTK 3
        "mousepad": ["mousepad"],                         # GTK 3
        "gnome-text-editor": ["gnome-text-editor", "--new-window"],  # GTK 4
        "kwrite": ["kwrite"],                             # Qt 5, KDE Frameworks 5
    }

    def __init__(self, desktop, kind, text):
        self.path = _owned_file(desktop, os.path.join(desktop.root, kind, "note.txt"), text)
        super().__init__(desktop, kind, self.KINDS[kind] + [self.path], dict(desktop.env))
        self.start()
        try:
            self.window = wait_for(lambda: desktop.window_of(self.pid), timeout=START_TIMEOUT,
                                   what="the %s window" % kind, detail=self.log_tail)
        except BaseException:
            self.stop()
            raise

    def focus(self):
        self.desktop.focus_window(self.window)


# One local account with no server (mail it sends goes to a closed port), and nothing that asks
# anything at start or reaches the network.
THUNDERBIRD_PREFERENCES = {
    "mail.accountmanager.accounts": "account1",
    "mail.accountmanager.defaultaccount": "account1",
    "mail.accountmanager.localfoldersserver": "server1",
    "mail.account.account1.server": "server1",
    "mail.account.account1.identities": "id1",
    "mail.server.server1.type": "none",
    "mail.server.server1.hostname": "Local Folders",
    "mail.server.server1.userName": "nobody",
    "mail.server.server1.name": "Local Folders",
    "mail.identity.id1.useremail": "test@test.invalid",
    "mail.identity.id1.fullName": "Test",
    "mail.identity.id1.smtpServer": "smtp1",
    "mail.identity.id1.compose_html": True,
    "mail.smtpservers": "smtp1",
    "mail.smtp.defaultserver": "smtp1",
    "mail.smtpserver.smtp1.hostname": "127.0.0.1",
    "mail.smtpserver.smtp1.port": 9,
    "mail.provider.suppress_dialog_on_startup": True,
    "mail.shell.checkDefaultClient": False,
    "mail.rights.version": 1,
    "mail.startup.enabledMailCheckOnce": True,
    "mailnews.start_page.enabled": False,
    "app.update.enabled": False,
    "extensions.update.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
}


class MailClient(Program):
    """Thunderbird on a fresh profile, its main window and one compose window open."""

    def __init__(self, desktop):
        self.profile = os.path.join(desktop.root, "thunderbird-profile")
        _owned_file(desktop, os.path.join(self.profile, "user.js"), "".join(
            "user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value))
            for name, value in THUNDERBIRD_PREFERENCES.items()))
        env = dict(desktop.env, GNOME_ACCESSIBILITY="1", MOZ_CRASHREPORTER_DISABLE="1")
        env.pop("MOZ_HEADLESS", None)
        if hasattr(desktop, "swaymsg"):
            env["MOZ_ENABLE_WAYLAND"] = "1"
        super().__init__(desktop, "thunderbird",
                         ["thunderbird", "--no-remote", "--profile", self.profile], env)
        self.start()
        try:
            self.main = wait_for(lambda: desktop.window_of(self.pid), timeout=START_TIMEOUT,
                                 what="Thunderbird's window", detail=self.log_tail)
            # -compose opened nothing on a fresh profile; the main window's button does.
            write = wait_for(lambda: self.named("New Message", "push button"),
                             timeout=START_TIMEOUT, what="the New Message button")
            self.bus.call(write, ATSPI + "Action", "DoAction", ("(i)", (0,)))
            self.compose = wait_for(lambda: self.window_named("Write: "), timeout=START_TIMEOUT,
                                    what="the compose window", detail=self.log_tail)
            self.subject = wait_for(lambda: self.named("Subject", "entry"),
                                    what="the Subject field")
            self.body = wait_for(lambda: self.named("Message body", "document web"),
                                 what="the message body")
        except BaseException:
            self.stop()
            raise

    def text(self, ref):
        """The text of one of its fields, without the U+FEFF Gecko puts after each character
        above U+FFFF (its second UTF-16 unit)."""
        return self.bus.text(ref).replace("\ufeff", "")

    def focus(self, ref):
        """Gives a field of the compose window the keyboard focus."""
        self.desktop.focus_window(self.compose)
        self.bus.call(ref, ATSPI + "Component", "GrabFocus")
        focused = int(self.bus.Atspi.StateType.FOCUSED)
        wait_for(lambda: self.bus.state_bits(ref) >> focused & 1, what="the focus on a field")


class ProgramFields:
    """An application Debian ships seen through the test applications' commands (see
    apps/control.py): `set` types the text in place of all the field held and puts the caret,
    `value` reads the field through our own accessibility connection. On X11 the text is
    selected and the caret placed with keys, as a user would; on the Wayland desktop through
    that connection (the text written where the field takes a write, else selected and typed
    over; the caret set): keys such as the arrows sent there by wtype did not reach GTK's
    fields, though its typed text did."""

    def __init__(self, desktop, program, fields, normal=lambda text: text, writable=False):
        self.desktop = desktop
        self.program = program
        self.bus = program.bus
        # field name -> (focus(), holder() -> the accessible holding the text, caret keys(n))
        self.fields = fields
        self.normal = normal  # the field's text from the text the application answers
        self.writable = writable  # whether its fields take an accessibility write
        self.wayland = hasattr(desktop, "swaymsg")

    def read(self, field):
        try:
            ref = self.fields[field][1]()
            return (self.normal(self.bus.text(ref)), self.bus.caret(ref)) if ref else None
        except Exception:  # noqa: BLE001 (an accessible that went away)
            return None

    def focus(self, field):
        self.fields[field][0]()

    def set(self, field, text, caret=None):
        focus, holder, caret_keys = self.fields[field]
        focus()
        if not self.wayland:
            press(self.desktop, "ctrl+a", "BackSpace")
            type_text(self.desktop, text)
            press(self.desktop, *caret_keys(caret))
        else:
            ref = wait_for(holder, what="the field's accessible")
            if self.writable:
                # GTK 4 did not answer SetSelection within the call's 5 s.
                self.bus.call(ref, "org.a11y.atspi.EditableText", "SetTextContents",
                              ("(s)", (text,)))
                self.bus.call(ref, ATSPI_TEXT, "SetCaretOffset", ("(i)", (caret,)))
                return wait_for(lambda: self.read(field) == (text, caret), timeout=10,
                                what="%r, caret %s" % (text, caret),
                                detail=lambda: repr(self.read(field)))
            length = self.bus.count(ref)
            # GTK sets a selection only with AddSelection when it has none.
            if length and not self.bus.call(ref, ATSPI_TEXT, "SetSelection",
                                            ("(iii)", (0, 0, length)))[0]:
                self.bus.call(ref, ATSPI_TEXT, "AddSelection", ("(ii)", (0, length)))
            type_text(self.desktop, text)
            wait_for(lambda: self.read(field) == (text, len(text)), what="%r typed" % text,
                     detail=lambda: repr(self.read(field)))

            def placed():
                # Thunderbird once kept its caret after the last key where it was set a moment
                # before: set again until it shows.
                if self.read(field) != (text, caret):
                    self.bus.call(ref, ATSPI_TEXT, "SetCaretOffset", ("(i)", (caret,)))
                return self.read(field) == (text, caret)
            wait_for(placed, timeout=10, interval=0.2, what="the caret at %s" % caret,
                     detail=lambda: repr(self.read(field)))
        wait_for(lambda: self.read(field) == (text, caret), timeout=10,
                 what="%r, caret %s" % (text, caret), detail=lambda: repr(self.read(field)))

    def value(self, field):
        held = self.read(field)
        return held[0] if held else None

    def stop(self):
        self.program.stop()


def focused_holder(program):
    """holder() for an application with one focused text: its first."""
    def holder():
        texts = program.focused_texts()
        return texts[0][0] if texts else None
    return holder


def editor_fields(program):
    """A TextEditor's one field, "text"."""
    fields = {"text": (program.focus, focused_holder(program),
                       lambda caret: ["ctrl+Home"] + ["Right"] * caret)}
    # An editor shows its file's last line end; KWrite's view takes no accessibility write.
    return ProgramFields(program.desktop, program, fields, lambda text: text.rstrip("\n"),
                         writable=program.name != "kwrite")


def mail_fields(program):
    """A MailClient's compose fields, "subject" and "body"."""
    desktop = program.desktop

    def body():
        # Its text, or once it holds a paragraph (typed text may start one), the first one's.
        if "\ufffc" in program.bus.text(program.body):
            return (program.bus.children(program.body) or [None])[0]
        return program.body

    def field(ref, holder):
        return (lambda: program.focus(ref), holder, lambda caret: ["Home"] + ["Right"] * caret)
    return ProgramFields(desktop, program, {"subject": field(program.subject,
                                                             lambda: program.subject),
                                            "body": field(program.body, body)},
                         lambda text: text.replace("\ufeff", ""))
