#!/usr/bin/env python3
"""RodeviviRedi and setScheduler, in the sandbox build whose root
configuration, device directory, /sys, /proc/ide and PAM configuration lie
below KILN_GATE_TEST_ROOT. A set-uid copy of it is run as other users, the
way the server and strangers would run the installed gate."""

import errno
import glob
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import linkflip

BINDIR = os.environ.get("KILN_BINDIR", "")
SANDBOX_GATE = os.environ.get("KILN_GATE_SANDBOX", "")
SANDBOX_SCHEDULER = os.environ.get("KILN_SCHEDULER_SANDBOX", "")
ROOT = os.environ.get("KILN_GATE_TEST_ROOT", "")
IS_ROOT = os.geteuid() == 0

SERVER_UID = 65534  # nobody: the configured server user
SERVER_NAME = "nobody"
STRANGER_UID = 1    # daemon: neither root nor the server user


CAP_SYS_RESOURCE = 24


def holds_capability(number):
    """Whether this process, and so a set-uid root program it starts, may use the capability."""
    with open("/proc/self/status") as f:
        bounding = next(int(line.split()[1], 16) for line in f if line.startswith("CapBnd:"))
    return bool(bounding >> number & 1)


def sys_nice_capability():
    """The security.capability attribute of a file granted CAP_SYS_NICE
    (revision 2, effective), as setcap writes it."""
    return struct.pack("<5I", 0x02000000 | 1, 1 << 23, 0, 0, 0)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


@unittest.skipUnless(IS_ROOT and SANDBOX_GATE and ROOT, "needs root and the sandbox build of the gate")
class GateTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT)
        os.chmod(ROOT, 0o755)
        write(os.path.join(ROOT, "config-root"), f"# server identity\nuser = {SERVER_NAME}\n")
        self.dev = os.path.join(ROOT, "dev")
        os.makedirs(self.dev)
        os.chmod(self.dev, 0o755)
        nodes = {"sr0": (stat.S_IFBLK, 11, 0), "loop9": (stat.S_IFBLK, 7, 9),
                 "sg0": (stat.S_IFCHR, 21, 0), "sg1": (stat.S_IFCHR, 21, 1), "null": (stat.S_IFCHR, 1, 3)}
        for name, (kind, major, minor) in nodes.items():
            os.mknod(os.path.join(self.dev, name), kind | 0o640, os.makedev(major, minor))
        # sg0 leads to a CD drive, sg1 to a disk.
        write(os.path.join(ROOT, "sys/dev/char/21:0/device/type"), "5\n")
        write(os.path.join(ROOT, "sys/dev/char/21:1/device/type"), "0\n")
        write(os.path.join(self.dev, "plainfile"), "not a device\n")
        os.symlink("sr0", os.path.join(self.dev, "cdrom"))
        os.symlink("/etc/passwd", os.path.join(self.dev, "passwd-link"))
        os.symlink("plainfile", os.path.join(self.dev, "file-link"))
        # The set-uid copy lives where other users may run it.
        self.bin = tempfile.mkdtemp(prefix="kilngate-bin-")
        os.chmod(self.bin, 0o755)
        self.gate = os.path.join(self.bin, "RodeviviRedi")
        shutil.copy(SANDBOX_GATE, self.gate)
        os.chmod(self.gate, 0o4755)

    def tearDown(self):
        shutil.rmtree(self.bin, ignore_errors=True)
        shutil.rmtree(ROOT, ignore_errors=True)

    def run_gate(self, *args, uid=None, stdin="", program=None, preexec_fn=None):
        kwargs = {"preexec_fn": preexec_fn}
        if uid is not None:
            kwargs.update(user=uid, group=uid if uid == SERVER_UID else 1, extra_groups=[])
        env = {"PATH": "/tmp/evil:/usr/bin:/bin", "LD_PRELOAD": "", "ASAN_OPTIONS": "detect_leaks=0",
               "LANG": "C"}
        proc = subprocess.run([program or self.gate, *args], input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30, env=env, **kwargs)
        return proc.returncode, proc.stdout, proc.stderr

    def owner_and_mode(self, name):
        st = os.lstat(os.path.join(self.dev, name))
        return st.st_uid, stat.S_IMODE(st.st_mode)

    def test_server_user_gets_optical_drives(self):
        for name, target in [("sr0", "sr0"), ("cdrom", "sr0"), ("sg0", "sg0")]:
            with self.subTest(dev=name):
                os.chown(os.path.join(self.dev, target), 0, 0)
                rc, out, err = self.run_gate("-prepareDevice", f"dev={self.dev}/{name}", f"uid={SERVER_UID}",
                                             uid=SERVER_UID)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.owner_and_mode(target), (SERVER_UID, 0o640 | 0o600))
                self.assertEqual(self.owner_and_mode("cdrom")[0], 0)  # the link itself stays as it was

    def test_root_may_prepare_too(self):
        rc, _, err = self.run_gate("-prepareDevice", f"dev={self.dev}/sr0", f"uid={SERVER_UID}")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.owner_and_mode("sr0")[0], SERVER_UID)

    def test_refused_device_requests_change_nothing(self):
        passwd_before = os.stat("/etc/passwd")
        cases = [
            ("not a device", f"dev={self.dev}/plainfile", f"uid={SERVER_UID}"),
            ("link to a file", f"dev={self.dev}/file-link", f"uid={SERVER_UID}"),
            ("link out of the device directory", f"dev={self.dev}/passwd-link", f"uid={SERVER_UID}"),
            ("dot-dot out of the device directory", f"dev={self.dev}/../config-root", f"uid={SERVER_UID}"),
            ("outside the device directory", "dev=/etc/passwd", f"uid={SERVER_UID}"),
            ("relative path", "dev=sr0", f"uid={SERVER_UID}"),
            ("block device of a disk", f"dev={self.dev}/loop9", f"uid={SERVER_UID}"),
            ("generic device of a disk", f"dev={self.dev}/sg1", f"uid={SERVER_UID}"),
            ("other character device", f"dev={self.dev}/null", f"uid={SERVER_UID}"),
            ("missing node", f"dev={self.dev}/sr7", f"uid={SERVER_UID}"),
            ("uid of root", f"dev={self.dev}/sr0", "uid=0"),
            ("uid of someone else", f"dev={self.dev}/sr0", f"uid={STRANGER_UID}"),
            ("uid with junk", f"dev={self.dev}/sr0", f"uid={SERVER_UID}x"),
            ("negative uid", f"dev={self.dev}/sr0", "uid=-1"),
            ("swapped arguments", f"uid={SERVER_UID}", f"dev={self.dev}/sr0"),
        ]
        for why, dev, uid in cases:
            with self.subTest(why):
                for name in ("sr0", "sg1", "loop9", "null", "plainfile"):
                    os.chown(os.path.join(self.dev, name), 0, 0)
                rc, out, err = self.run_gate("-prepareDevice", dev, uid, uid=SERVER_UID)
                self.assertEqual(rc, 1, err)
                self.assertIn("refused", err)
                for name in ("sr0", "sg1", "loop9", "null", "plainfile"):
                    self.assertEqual(self.owner_and_mode(name)[0], 0, name)
        passwd_after = os.stat("/etc/passwd")
        self.assertEqual((passwd_before.st_uid, passwd_before.st_mode), (passwd_after.st_uid, passwd_after.st_mode))

    def test_a_link_swapped_in_on_the_way_after_resolving_is_refused(self):
        # A directory of the server user's own below the device directory,
        # as /dev/shm is: the gate is asked for a plain file in it, and the
        # directory changes places with a link to a drive node elsewhere
        # while the gate works. Only a node below the device directory may
        # change hands.
        shm = os.path.join(self.dev, "shm")
        os.mkdir(shm)
        os.chmod(shm, 0o1777)
        own_dir, link = os.path.join(shm, "d"), os.path.join(shm, "d.link")
        os.mkdir(own_dir)
        write(os.path.join(own_dir, "sr0"), "plain\n")
        elsewhere = os.path.join(ROOT, "elsewhere")
        os.mkdir(elsewhere)
        outside_drive = os.path.join(elsewhere, "sr0")
        os.mknod(outside_drive, stat.S_IFBLK | 0o640, os.makedev(11, 0))
        os.symlink(elsewhere, link)
        for path in (own_dir, os.path.join(own_dir, "sr0"), link):
            os.lchown(path, SERVER_UID, SERVER_UID)
        runs = refused_on_the_way = 0
        deadline = time.monotonic() + 30
        with linkflip.swapping(own_dir, link, SERVER_UID):
            while refused_on_the_way < 3 and runs < 3000 and time.monotonic() < deadline:
                rc, out, err = self.run_gate("-prepareDevice", f"dev={own_dir}/sr0", f"uid={SERVER_UID}",
                                             uid=SERVER_UID)
                runs += 1
                self.assertEqual(os.stat(outside_drive).st_uid, 0, f"run {runs}: {out}{err}")
                self.assertEqual(rc, 1, err)
                if os.strerror(errno.ELOOP) in err:
                    refused_on_the_way += 1
        if not refused_on_the_way:
            self.skipTest(f"no swap came between resolving and opening in {runs} runs")

    def test_strangers_are_refused_everything(self):
        requests = [
            ["-prepareDevice", f"dev={self.dev}/sr0", f"uid={SERVER_UID}"],
            ["-listIDEDevices"],
            ["-pam"],
            ["-unknown"],
        ]
        write(os.path.join(ROOT, "pam.d/kilnserver"), "auth required pam_permit.so\naccount required pam_permit.so\n")
        for args in requests:
            with self.subTest(args=args):
                rc, out, err = self.run_gate(*args, uid=STRANGER_UID, stdin="root\nx\n")
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                self.assertIn("neither root nor the server user", err)
        self.assertEqual(self.owner_and_mode("sr0")[0], 0)

    def test_untrusted_root_configuration_serves_only_root(self):
        config = os.path.join(ROOT, "config-root")
        for why, change in [("group-writable", lambda: os.chmod(config, 0o664)),
                            ("owned by the server user", lambda: os.chown(config, SERVER_UID, 0)),
                            ("a link", lambda: (os.rename(config, config + ".real"),
                                                os.symlink(config + ".real", config)))]:
            with self.subTest(why):
                # A fresh sandbox, the set-uid copy of the last one removed first.
                self.tearDown()
                self.setUp()
                change()
                rc, _, err = self.run_gate("-prepareDevice", f"dev={self.dev}/sr0", f"uid={SERVER_UID}",
                                           uid=SERVER_UID)
                self.assertEqual(rc, 1)
                self.assertIn("neither root nor the server user", err)
                self.assertEqual(self.owner_and_mode("sr0")[0], 0)

    def test_request_table_ends_on_unknown_or_malformed_requests(self):
        for args in [[], ["-unknown"], ["-pam", "extra"], ["-listIDEDevices", "x"], ["-prepareDevice", "dev=/x"]]:
            with self.subTest(args=args):
                rc, out, _ = self.run_gate(*args, uid=SERVER_UID)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")

    def test_list_drives_from_sys_block(self):
        sysblock = os.path.join(ROOT, "sys/block")
        write(os.path.join(sysblock, "sr0/device/type"), "5\n")
        os.makedirs(os.path.join(ROOT, "sys/bus/scsi/drivers/sr"))
        os.symlink(os.path.join(ROOT, "sys/bus/scsi/drivers/sr"), os.path.join(sysblock, "sr0/device/driver"))
        write(os.path.join(sysblock, "sda/device/type"), "0\n")
        write(os.path.join(sysblock, "hdc/device/media"), "cdrom\n")
        os.makedirs(os.path.join(ROOT, "sys/bus/ide/drivers/ide-cdrom"))
        os.symlink(os.path.join(ROOT, "sys/bus/ide/drivers/ide-cdrom"), os.path.join(sysblock, "hdc/device/driver"))
        write(os.path.join(sysblock, "hda/device/media"), "disk\n")
        os.makedirs(os.path.join(sysblock, "loop0"))
        for uid in (None, SERVER_UID):
            with self.subTest(uid=uid):
                rc, out, err = self.run_gate("-listIDEDevices", uid=uid)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.splitlines(), ["/dev/hdc\tcdrom\tide-cdrom", "/dev/sr0\tcdrom\tsr"])

    def test_list_drives_prefers_proc_ide(self):
        write(os.path.join(ROOT, "sys/block/sr0/device/type"), "5\n")
        proc = os.path.join(ROOT, "proc/ide")
        write(os.path.join(proc, "hdc/media"), "cdrom\n")
        write(os.path.join(proc, "hdc/driver"), "ide-cdrom version 4.61\n")
        write(os.path.join(proc, "hdd/media"), "cdrom\n")
        write(os.path.join(proc, "hdd/driver"), "ide-scsi 0.93\n")
        write(os.path.join(proc, "hda/media"), "disk\n")
        write(os.path.join(proc, "drivers"), "ide-cdrom version 4.61\n")
        rc, out, err = self.run_gate("-listIDEDevices", uid=SERVER_UID)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), ["/dev/hdc\tcdrom\tide-cdrom", "/dev/hdd\tcdrom\tide-scsi"])

    def pam_config(self, auth_line):
        write(os.path.join(ROOT, "pam.d/kilnserver"), f"auth {auth_line}\naccount required pam_permit.so\n")

    def password_checker(self):
        """A program for pam_exec that accepts the password "s3cret pass" only."""
        checker = os.path.join(self.bin, "check-password")
        with open(checker, "w") as f:
            f.write(f"#!{sys.executable}\nimport sys\n"
                    "sys.exit(0 if sys.stdin.buffer.read().rstrip(b'\\0\\n') == b's3cret pass' else 1)\n")
        os.chmod(checker, 0o755)
        return checker

    def test_pam_check(self):
        checker = self.password_checker()
        cases = [
            ("permit", "required pam_permit.so", "alice\nanything\n", True),
            ("deny", "required pam_deny.so", "alice\ns3cret pass\n", False),
            ("right password", f"required pam_exec.so expose_authtok quiet {checker}", "alice\ns3cret pass\n", True),
            ("wrong password", f"required pam_exec.so expose_authtok quiet {checker}", "alice\nwrong\n", False),
            ("no line end at the end", f"required pam_exec.so expose_authtok quiet {checker}",
             "alice\ns3cret pass", True),
            ("empty user ID", "required pam_permit.so", "\nx\n", False),
            ("user ID only", "required pam_permit.so", "alice", False),
            ("control character in user ID", "required pam_permit.so", "al\x01ice\nx\n", False),
            ("overlong password", "required pam_permit.so", "alice\n" + "p" * 5000 + "\n", False),
            ("trailing input", "required pam_permit.so", "alice\nx\nmore\n", False),
        ]
        for why, auth, stdin, accepted in cases:
            with self.subTest(why):
                self.pam_config(auth)
                rc, out, err = self.run_gate("-pam", uid=SERVER_UID, stdin=stdin)
                if accepted:
                    self.assertEqual((rc, out), (0, "authenticated\n"), err)
                else:
                    self.assertEqual(rc, 1, err)
                    self.assertNotIn("authenticated", out + err)
                self.assertNotIn("s3cret", out + err)


    def test_failed_checks_are_counted_whatever_limits_the_caller_sets(self):
        # A stack that locks an account after two failures keeps its tally in
        # a file; a caller that limits the size of the files it may write must
        # not be able to guess on with the count left behind.
        if not glob.glob("/usr/lib/*/security/pam_faillock.so") + glob.glob("/lib/*/security/pam_faillock.so"):
            self.skipTest("pam_faillock is not installed")
        checker = self.password_checker()
        tally = os.path.join(ROOT, "faillock")
        faillock = f"pam_faillock.so dir={tally} deny=2 unlock_time=600"
        write(os.path.join(ROOT, "pam.d/kilnserver"),
              f"auth required {faillock} preauth\n"
              f"auth [success=1 default=bad] pam_exec.so expose_authtok quiet {checker}\n"
              f"auth [default=die] {faillock} authfail\n"
              f"auth sufficient {faillock} authsucc\n"
              "account required pam_permit.so\n")

        def no_file_bytes():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        def no_file_bytes_and_no_signal():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            no_file_bytes()

        # Root lifts the limit where it holds CAP_SYS_RESOURCE (containers
        # often withhold it); elsewhere no password is checked under a limit.
        liftable = holds_capability(CAP_SYS_RESOURCE)
        for why, limit in [("no limit", None), ("file-size limit", no_file_bytes),
                           ("file-size limit, its signal ignored", no_file_bytes_and_no_signal)]:
            with self.subTest(why):
                shutil.rmtree(tally, ignore_errors=True)
                os.makedirs(tally)
                rc, out, err = self.run_gate("-pam", uid=SERVER_UID, stdin="daemon\ns3cret pass\n",
                                             preexec_fn=limit)
                if limit and not liftable:
                    self.assertEqual((rc, out), (1, "refused\n"), err)
                    self.assertIn("a file-size limit is set that the gate cannot lift", err)
                    continue
                # The account's owner still gets in under the limit.
                self.assertEqual((rc, out), (0, "authenticated\n"), err)
                for _ in range(2):
                    rc, out, err = self.run_gate("-pam", uid=SERVER_UID, stdin="daemon\nguess\n", preexec_fn=limit)
                    self.assertNotEqual(rc, 0, err)
                    self.assertNotIn("authenticated", out)
                # Two failures counted: now even the right password is refused.
                rc, out, err = self.run_gate("-pam", uid=SERVER_UID, stdin="daemon\ns3cret pass\n",
                                             preexec_fn=limit)
                self.assertEqual((rc, out), (1, "refused\n"), err)
                self.assertGreater(os.path.getsize(os.path.join(tally, "daemon")), 0)


@unittest.skipUnless(BINDIR, "needs KILN_BINDIR")
class SchedulerTest(unittest.TestCase):
    SCHEDULER = os.path.join(BINDIR, "setScheduler")

    def setUp(self):
        self.target = subprocess.Popen(["sleep", "30"])

    def tearDown(self):
        self.target.kill()
        self.target.wait()

    def run_scheduler(self, *args, program=None, **kwargs):
        proc = subprocess.run([program or self.SCHEDULER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=10, **kwargs)
        return proc.returncode, proc.stderr

    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_sets_round_robin(self):
        rc, err = self.run_scheduler(str(self.target.pid), "RR", "97")
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.sched_getscheduler(self.target.pid), os.SCHED_RR)
        self.assertEqual(os.sched_getparam(self.target.pid).sched_priority, 97)

    def test_bad_arguments(self):
        pid = str(self.target.pid)
        cases = [([], 2), ([pid, "RR"], 2), ([pid, "FIFO", "10"], 2), ([pid, "RR", "0"], 2), ([pid, "RR", "100"], 2),
                 (["-5", "RR", "10"], 2), ([pid + "x", "RR", "10"], 2), (["0", "RR", "10"], 2),
                 (["4194399", "RR", "10"], 1)]
        for args, code in cases:
            with self.subTest(args=args):
                rc, err = self.run_scheduler(*args)
                self.assertEqual(rc, code, err)
                self.assertTrue(err.strip())
        self.assertEqual(os.sched_getscheduler(self.target.pid), os.SCHED_OTHER)

    @unittest.skipUnless(IS_ROOT and SANDBOX_SCHEDULER and ROOT, "needs root and the sandbox build")
    def test_set_uid_copy_serves_only_the_server_user_for_its_own_processes(self):
        os.makedirs(ROOT, exist_ok=True)
        write(os.path.join(ROOT, "config-root"), f"user {SERVER_NAME}\n")
        bindir = tempfile.mkdtemp(prefix="kilnsched-bin-")
        try:
            os.chmod(bindir, 0o755)
            program = os.path.join(bindir, "setScheduler")
            shutil.copy(SANDBOX_SCHEDULER, program)
            # Set-uid root, or plain with the one capability it needs, which
            # leaves its caller's user id as it was.
            installs = [("set-uid root", lambda: os.chmod(program, 0o4755)),
                        ("CAP_SYS_NICE", lambda: (os.chmod(program, 0o755),
                                                  os.setxattr(program, "security.capability", sys_nice_capability())))]
            for install, make in installs:
                with self.subTest(install=install):
                    try:
                        make()
                    except OSError as e:
                        self.skipTest(f"cannot install it with {install}: {e}")
                    self.assert_serves_only_the_server_user(program)
        finally:
            shutil.rmtree(bindir, ignore_errors=True)
            shutil.rmtree(ROOT, ignore_errors=True)

    def assert_serves_only_the_server_user(self, program):
        own = subprocess.Popen(["sleep", "30"], user=SERVER_UID, group=SERVER_UID, extra_groups=[])
        strangers = subprocess.Popen(["sleep", "30"], user=STRANGER_UID, group=STRANGER_UID, extra_groups=[])
        try:
            cases = [(SERVER_UID, own.pid, 0), (SERVER_UID, self.target.pid, 1), (STRANGER_UID, own.pid, 1),
                     (STRANGER_UID, strangers.pid, 1)]
            for caller, pid, code in cases:
                with self.subTest(caller=caller, pid=pid):
                    rc, err = self.run_scheduler(str(pid), "RR", "50", program=program, user=caller,
                                                 group=caller, extra_groups=[],
                                                 env={"ASAN_OPTIONS": "detect_leaks=0"})
                    self.assertEqual(rc, code, err)
            self.assertEqual(os.sched_getscheduler(own.pid), os.SCHED_RR)
            for other in (self.target, strangers):
                self.assertEqual(os.sched_getscheduler(other.pid), os.SCHED_OTHER)
        finally:
            for process in (own, strangers):
                process.kill()
                process.wait()


if __name__ == "__main__":
    unittest.main()
