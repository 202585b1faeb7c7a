"""The update manager end to end: a loopback update server announces an
older version (test mode), the package is a signed script that records how
it was started, and the title bar, the details window and the close drive
the installation."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import HttpsServer, Session, SlowBody, binary_path, colour_close, wait_until

ACCENT = (0x26, 0xD8, 0xFF)
ANNOUNCED = "1.0.0"
MANIFEST_PATH = "/recette/updater.json"
HOSTED_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #202020; }</style>
</head><body></body></html>
"""


def is_accent(r, g, b):
    return colour_close((r, g, b), ACCENT, tolerance=40)


def sign(package_text, out_dir, key=None):
    """The minisign signature of the package, with the build's own key pair
    unless another secret key is given."""
    key = key or os.path.join(os.path.dirname(binary_path()), "updater.key")
    path = os.path.join(out_dir, "installer")
    with open(path, "w", encoding="utf-8") as f:
        f.write(package_text)
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", "lumivane e2e"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    with open(path + ".minisig", encoding="utf-8") as f:
        return f.read()


PACKAGE = "lumivane-desktop"


def process_runs(pid):
    """Whether the process exists and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def other_secret_key(out_dir):
    """A minisign key pair that the program does not know; its secret key."""
    public, secret = os.path.join(out_dir, "other.pub"), os.path.join(out_dir, "other.key")
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", public, "-s", secret],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return secret


class UpdateRun:
    """One run of the program against the update server. `edit(manifest,
    installer, session)` may change the manifest (a dict) before it is
    served; `before_start(run, env)` may change the program's environment and
    files. A `held` installer writes its pid and then runs on until
    `release_installer`. A `slow_package` (a SlowBody) is sent in place of the
    package."""

    def __init__(self, test, name, edit=None, before_start=None, held=False, slow_package=None):
        self.test = test
        self.session = Session(name)
        self.mounts = []
        s = self.session
        self.record = os.path.join(s.out, "installer-args.txt")
        self.started_as = os.path.join(s.out, "installer-path.txt")
        self.installer_pid_file = os.path.join(s.out, "installer-pid.txt")
        self.release = os.path.join(s.out, "installer-release")
        installer = "#!/bin/sh\necho \"$0\" > " + self.started_as + "\n"
        if held:
            os.mkfifo(self.release, 0o600)
            installer += ("echo $$ > " + self.installer_pid_file + ".tmp\n"
                          "mv " + self.installer_pid_file + ".tmp " + self.installer_pid_file + "\n")
        installer += "echo \"$*\" > " + self.record + ".tmp\nmv " + self.record + ".tmp " + self.record + "\n"
        if held:
            installer += "read line < " + self.release + "\n"
        signature = sign(installer, s.out)
        manifest = {
            "version": ANNOUNCED,
            "notes": "recette",
            "packages": {
                "linux-x86_64": {"url": "https://downloads.lumivane.example/installer", "signature": signature},
                "linux-aarch64": {"url": "https://downloads.lumivane.example/installer", "signature": signature},
            },
        }
        if edit:
            edit(manifest, installer, s)
        # The same loopback server stands for the hosted application (a plain
        # dark page) and for the downloads host.
        self.server = HttpsServer({"/": HOSTED_PAGE, MANIFEST_PATH: json.dumps(manifest), "/installer": installer},
                                  slow={"/installer": slow_package} if slow_package else None)
        env = s.env()
        env["LUMIVANE_UPDATE_ALWAYS"] = ""
        env["LUMIVANE_UPDATE_ENDPOINT"] = "https://downloads.lumivane.example" + MANIFEST_PATH
        if before_start:
            before_start(self, env)
        self.app = s.spawn([binary_path()], "app", env=env)
        self.window = s.wait_for_window(self.app)
        self.geo = s.geometry(self.window)

    def mount_noexec(self, path):
        """A tmpfs mounted noexec at the path (the test's mount namespace is
        its own)."""
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,nosuid,nodev,mode=1777", "tmpfs", path],
                       check=True, capture_output=True, timeout=10)
        self.mounts.append(path)

    def close(self):
        self.server.stop()
        self.session.close()
        for path in reversed(self.mounts):
            subprocess.run(["umount", path], capture_output=True, timeout=10)

    def package_requests(self):
        return [r for r in self.server.requests if r[2].split("?", 1)[0] == "/installer"]

    def wait_for_log(self, text, timeout=40):
        return wait_until(lambda: text in self.log(), timeout, what=f"the log line {text!r}")

    def log(self):
        with open(os.path.join(self.session.out, "app.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def accent_box(self, image, x0, y0, x1, y1):
        xs, ys = [], []
        for y in range(y0, y1):
            for x in range(x0, x1, 2):
                if is_accent(*image.pixel(x, y)):
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 20:
            return None
        return min(xs), min(ys), max(xs), max(ys)

    def banner_button(self, image):
        """The "D’accord" button: the accent block in the banner's right half."""
        g = self.geo
        return self.accent_box(image, g.x + g.width // 2, g.y + 34, g.x + g.width - 2, g.y + 86)

    def pill(self, image):
        g = self.geo
        return self.accent_box(image, g.x + 2, g.y + 2, g.x + g.width // 2, g.y + 30)

    def wait_for_banner(self):
        s = self.session

        def shown(image):
            box = self.banner_button(image)
            return box is not None, f"accent block in the banner: {box}"

        image = s.poll_screen("banner", shown, 40)
        self.test.assertIn(f"mise à jour {ANNOUNCED} prête (", self.log())
        return self.banner_button(image)

    def click(self, x, y):
        self.session.run_x(["xdotool", "mousemove", str(x), str(y), "click", "1"])

    def approve(self):
        x0, y0, x1, y1 = self.wait_for_banner()
        self.click((x0 + x1) // 2, (y0 + y1) // 2)

        def pill_shown(image):
            box = self.pill(image)
            banner_gone = self.banner_button(image) is None
            return box is not None and banner_gone, f"pill {box}, banner gone {banner_gone}"

        image = self.session.poll_screen("pill", pill_shown, 30)
        return self.pill(image)

    def installer_args(self):
        return wait_until(lambda: os.path.exists(self.record) and open(self.record).read(), 60,
                          what="the installer to run").strip()

    def wait_exit(self):
        self.test.assertEqual(self.app.wait(timeout=60), 0)

    def installer_pid(self):
        with open(self.installer_pid_file, encoding="utf-8") as f:
            return int(f.read())

    def release_installer(self):
        """Lets a held installer end, and waits until it has (gone, or a
        zombie that nobody reaped: either runs nothing)."""
        pid = self.installer_pid()

        def opened():
            try:
                return os.open(self.release, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None  # ENXIO until the installer has the FIFO open

        fd = wait_until(opened, 60, what="the installer to wait on its FIFO")
        os.write(fd, b"go\n")
        os.close(fd)
        wait_until(lambda: not process_runs(pid), 60, what=f"the installer (pid {pid}) to end")

    def wait_for_clean_up(self):
        """The start's clean-up of package folders runs before the first
        update check: the manifest request shows it has run."""
        wait_until(lambda: MANIFEST_PATH in [r[2] for r in self.server.requests], 40,
                   what="the first update check")


class UpdateTest(unittest.TestCase):
    def run_app(self, name, **options):
        run = UpdateRun(self, name, **options)
        self.addCleanup(run.close)
        return run

    def test_restart_now_from_the_details_window_installs_with_relaunch_and_exits_zero(self):
        run = self.run_app("restart_now_from_the_details_window_installs_with_relaunch_and_exits_zero")
        s = run.session
        x0, y0, x1, y1 = run.approve()
        run.click((x0 + x1) // 2, (y0 + y1) // 2)

        def details_window():
            windows = [w for w in s.visible_windows(run.app.pid) if w != run.window]
            return windows[0] if windows else None

        details = wait_until(details_window, 30, what="the details window")
        geo = s.geometry(details)
        self.assertEqual((geo.width, geo.height), (470, 280))
        self.assertIn("Mise à jour", s.property(details, "_NET_WM_NAME"))
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", s.property(details, "_NET_WM_STATE"))

        def restart_box(image):
            return run.accent_box(image, geo.x + geo.width // 2, geo.y + geo.height - 70,
                                  geo.x + geo.width - 2, geo.y + geo.height - 2)

        image = s.poll_screen("details", lambda img: (restart_box(img) is not None, "restart button"), 30)
        bx0, by0, bx1, by1 = restart_box(image)
        run.click((bx0 + bx1) // 2, (by0 + by1) // 2)

        self.assertEqual(run.installer_args(), "--quiet --relaunch")
        run.wait_exit()
        # The process ends inside the installer's start: no line after it, and no failure.
        self.assertNotIn("installation abandonnée", run.log())

    def test_a_plain_close_after_approval_installs_without_relaunch(self):
        run = self.run_app("a_plain_close_after_approval_installs_without_relaunch")
        run.approve()
        run.session.run_x(["wmctrl", "-i", "-c", hex(run.window)])
        self.assertEqual(run.installer_args(), "--quiet")
        run.wait_exit()

    def test_later_hides_the_banner_for_the_rest_of_the_run(self):
        run = self.run_app("later_hides_the_banner_for_the_rest_of_the_run")
        s = run.session
        x0, y0, x1, y1 = run.wait_for_banner()
        # "Plus tard" sits left of "D’accord", 8 px apart.
        run.click(x0 - 8 - 30, (y0 + y1) // 2)

        def bar_only(image):
            return run.banner_button(image) is None and run.pill(image) is None, "banner and pill gone"

        s.poll_screen("postponed", bar_only, 30)
        time.sleep(3)
        ok, description = bar_only(s.screenshot("still-postponed"))
        self.assertTrue(ok, description)
        # A close now installs nothing.
        s.run_x(["wmctrl", "-i", "-c", hex(run.window)])
        run.wait_exit()
        self.assertFalse(os.path.exists(run.record))

    def test_with_tmpdir_on_a_noexec_mount_the_package_runs_from_the_private_cache_folder(self):
        cache = None

        def noexec_tmpdir(run, env):
            nonlocal cache
            run.mount_noexec(env["TMPDIR"])
            cache = os.path.join(env["XDG_CACHE_HOME"], PACKAGE)
            # What an install killed while it wrote its package left behind.
            abandoned = os.path.join(cache, PACKAGE + "-update-k1ll3d")
            os.makedirs(abandoned)
            with open(os.path.join(abandoned, "installer"), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n")
            run.abandoned = abandoned

        run = self.run_app("with_tmpdir_on_a_noexec_mount_the_package_runs_from_the_private_cache_folder",
                           before_start=noexec_tmpdir)
        run.approve()
        run.session.run_x(["wmctrl", "-i", "-c", hex(run.window)])
        self.assertEqual(run.installer_args(), "--quiet")
        run.wait_exit()
        with open(run.started_as, encoding="utf-8") as f:
            started_as = f.read().strip()
        self.assertTrue(started_as.startswith(os.path.join(cache, PACKAGE + "-update-")), started_as)
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        # The start removed the abandoned folder; the one the installer runs from stays.
        self.assertFalse(os.path.exists(run.abandoned))
        self.assertTrue(os.path.exists(started_as))
        self.assertEqual([n for n in os.listdir(run.session.tmp_dir) if n.startswith(PACKAGE)], [])
        self.assertNotIn("installation abandonnée", run.log())

    def test_a_cache_folder_stays_while_its_installer_runs_and_the_next_start_after_its_end_removes_it(self):
        shared = {}

        def noexec_tmpdir(run, env):
            run.mount_noexec(env["TMPDIR"])
            shared.update(TMPDIR=env["TMPDIR"], XDG_CACHE_HOME=env["XDG_CACHE_HOME"])

        def same_folders(run, env):
            env.update(shared)

        name = "a_cache_folder_stays_while_its_installer_runs_and_the_next_start_after_its_end_removes_it"
        first = self.run_app(name, before_start=noexec_tmpdir, held=True)
        first.approve()
        first.session.run_x(["wmctrl", "-i", "-c", hex(first.window)])
        self.assertEqual(first.installer_args(), "--quiet")
        first.wait_exit()
        first.server.stop()  # the next runs serve on the same port
        with open(first.started_as, encoding="utf-8") as f:
            folder = os.path.dirname(f.read().strip())
        cache = os.path.join(shared["XDG_CACHE_HOME"], PACKAGE)
        self.assertEqual(os.path.dirname(folder), cache)
        self.assertTrue(process_runs(first.installer_pid()))

        # A start while the installer runs leaves its folder.
        second = self.run_app(name + "_second", before_start=same_folders)
        second.wait_for_clean_up()
        self.assertTrue(os.path.exists(os.path.join(folder, "installer")))
        second.session.run_x(["wmctrl", "-i", "-c", hex(second.window)])
        second.wait_exit()
        second.server.stop()

        # Once it has ended, the next start removes the folder.
        first.release_installer()
        third = self.run_app(name + "_third", before_start=same_folders)
        third.wait_for_clean_up()
        self.assertFalse(os.path.exists(folder))
        self.assertEqual([n for n in os.listdir(cache) if n.startswith(PACKAGE)], [])
        self.assertEqual([n for n in os.listdir(shared["TMPDIR"]) if n.startswith(PACKAGE)], [])
        for run in (first, second, third):
            self.assertNotIn("installation abandonnée", run.log())

    def test_closing_the_window_while_the_package_downloads_ends_the_program_with_code_0(self):
        # Far more than a run takes to send, and under the 512 MiB cap.
        package = SlowBody(400 << 20)
        run = self.run_app("closing_the_window_while_the_package_downloads_ends_the_program_with_code_0",
                           slow_package=package)
        run.wait_for_log(f"mise à jour {ANNOUNCED} disponible, téléchargement")
        wait_until(lambda: package.sent >= 1 << 20, 60, what="the package to be on its way")
        run.session.run_x(["wmctrl", "-i", "-c", hex(run.window)])
        # Then the hosts go away: the download fails and the probe loses the
        # host while the program ends. Nothing that these threads still use
        # (the log, OpenSSL) may be torn down under them; the sanitizer
        # build's reports are checked when the session closes.
        run.server.stop()
        run.wait_exit()
        self.assertLess(package.sent, package.length)
        self.assertNotIn(f"mise à jour {ANNOUNCED} prête", run.log())

    def test_a_signature_by_another_key_ends_the_cycle_without_fetching_the_package(self):
        def other_key(manifest, installer, session):
            signature = sign(installer, session.out, other_secret_key(session.out))
            for package in manifest["packages"].values():
                package["signature"] = signature

        run = self.run_app("a_signature_by_another_key_ends_the_cycle_without_fetching_the_package", edit=other_key)
        run.wait_for_log("téléchargement de la mise à jour abandonné")
        self.assertRegex(run.log(), r"abandonné: package refused: signed with key [0-9A-F]{16}, expected key [0-9A-F]{16}")
        self.assertIn(MANIFEST_PATH, [r[2] for r in run.server.requests])
        self.assertEqual(run.package_requests(), [])
        self.assertIsNone(run.app.poll())
        self.assertNotIn(f"mise à jour {ANNOUNCED} prête", run.log())

    def test_a_200000_digit_date_is_a_logged_failed_check_and_the_program_runs_on(self):
        def long_date(manifest, installer, session):
            manifest["published"] = "2026-12-01T10:00:00." + "1" * 200000 + "Z"

        run = self.run_app("a_200000_digit_date_is_a_logged_failed_check_and_the_program_runs_on", edit=long_date)
        run.wait_for_log("contrôle de mise à jour sans réponse")
        self.assertIn("\"published\" is no RFC 3339 date", run.log())
        self.assertIsNone(run.app.poll())
        self.assertEqual(run.session.visible_windows(run.app.pid), [run.window])
        self.assertEqual(run.package_requests(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
