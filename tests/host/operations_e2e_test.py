"""End-to-end tests of running qrvhost and the real module as an operator
does: `--check` of broken configurations, start-up failures that say what is
wrong, SIGHUP to reload and SIGUSR1 to reopen the logs, `--version` and the
systemd unit. Everything on 127.0.0.1; every wait is bounded."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_e2e_test import QRVHOST, WAIT, Host, request  # noqa: E402
from module_e2e_test import Installation, eventually, get  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

# One element a line, so that a case names the line it is about. Line 1 is
# the Config element; {log} is the installation's module log.
SERVING = [
    '<Config RefreshInterval="-1">',                                                      # 1
    '  <Log Name="{log}" LogLevel="Warn"/>',                                               # 2
    '  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>',       # 3
    '  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>',                             # 4
    '  <ServerCluster Name="cluster">',                                                    # 5
    '    <Server Name="one"><Transport Hostname="127.0.0.1" Port="9" Protocol="http"/></Server>',  # 6
    '    <PrimaryServers><Server Name="one"/></PrimaryServers>',                           # 7
    '  </ServerCluster>',                                                                  # 8
    '  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>',         # 9
    '</Config>',                                                                           # 10
]



# qrvhost's own lines: "[YYYY-MM-DD HH:MM:SS] qrvhost: TEXT".
SAID = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] qrvhost: (.*)$")


def said_line(host, text):
    return any(m is not None and m.group(1) == text for m in (SAID.match(l) for l in host.lines))

def serving(**replaced):
    """SERVING with line n replaced by replaced["l<n>"]."""
    lines = list(SERVING)
    for key, text in replaced.items():
        lines[int(key[1:]) - 1] = text
    return "\n".join(lines) + "\n"


def run_check(path, *extra):
    done = subprocess.run([QRVHOST, "--check", path, *extra], capture_output=True, timeout=WAIT,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stderr.decode(errors="replace")


class Check(unittest.TestCase):
    # (what, replaced lines, exit status, exit status with --strict, a line of the report)
    CASES = (
        ("a configuration that serves", {}, 0, 0, None),
        ("misspelt attribute", dict(l6='    <Server Name="one" Wieght="3"><Transport Hostname="127.0.0.1" '
                                        'Port="9" Protocol="http"/></Server>'),
         0, 1, "WARNING: {file}:6: qx_config_parser: Server has no attribute Wieght; it is ignored"),
        ("misspelt element", dict(l3='  <Propety Name="a" Value="b"/>'
                                     '<VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>'),
         0, 1, "WARNING: {file}:3: qx_config_parser: unknown element Propety is ignored, with what it holds"),
        ("port out of range", dict(l6='    <Server Name="one"><Transport Hostname="127.0.0.1" Port="99999" '
                                      'Protocol="http"/></Server>'),
         1, 1, 'ERROR: {file}:6: qx_config_parser: Transport Port="99999" is not a port number from 1 to 65535'),
        ("port that is no number", dict(l6='    <Server Name="one"><Transport Hostname="127.0.0.1" Port="abc" '
                                           'Protocol="http"/></Server>'),
         1, 1, 'ERROR: {file}:6: qx_config_parser: Transport Port="abc" is not a port number from 1 to 65535'),
        ("time-out in words", dict(l6='    <Server Name="one" ConnectTimeout="five"><Transport Hostname="127.0.0.1" '
                                      'Port="9" Protocol="http"/></Server>'),
         1, 1, 'ERROR: {file}:6: qx_config_parser: Server ConnectTimeout="five" is not a number; it is read as 0'),
        ("unknown log level", dict(l2='  <Log Name="{log}" LogLevel="Warning"/>'),
         0, 1, 'WARNING: {file}:2: qx_config_parser: Log LogLevel="Warning" is none of Trace, Debug, Detail, Stats, '
               'Warn, Error; it is ignored'),
        ("unknown balancing", dict(l5='  <ServerCluster Name="cluster" LoadBalance="Weighted">'),
         0, 1, 'WARNING: {file}:5: qx_config_parser: ServerCluster LoadBalance="Weighted" is neither Round Robin nor '
               'Random; it is ignored'),
        ("log that cannot be written", dict(l2='  <Log Name="/nonexistent-quelta/quelta.log" LogLevel="Warn"/>'),
         0, 1, "WARNING: {file}:2: qx_config_parser: Log Name '/nonexistent-quelta/quelta.log' cannot be opened for "
               "appending: No such file or directory; the module would go on without it"),
        ("no route", dict(l9=''),
         1, 1, "ERROR: {file}:1: qx_config_parser: Config has no Route: no request is forwarded to an application "
               "server"),
        ("listed server that does not exist", dict(l7='    <PrimaryServers><Server Name="two"/></PrimaryServers>'),
         1, 1, "ERROR: {file}:7: qx_config_parser: converNameListToServerList: Failed to find server two"),
        ("HTTPS transport without a toolkit under PluginInstallRoot", dict(
            l2='  <Log Name="{log}" LogLevel="Warn"/><Property Name="PluginInstallRoot" Value="/nonexistent-quelta"/>',
            l6='    <Server Name="one"><Transport Hostname="127.0.0.1" Port="9443" Protocol="https"><Property '
               'Name="Keyring" Value="/nonexistent-quelta/k.p12"/><Property Name="Stashfile" '
               'Value="/nonexistent-quelta/k.sth"/></Transport></Server>'),
         1, 1, "ERROR: {file}:6: lib_security: loadSecurityLibrary: /nonexistent-quelta/tlx8/tlx8_64/lib64/tlx8ssl_64.so: "
               "cannot open shared object file: No such file or directory"),
        ("route to a missing cluster, at the route and not at </Config>",
         dict(l9='  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="missing"/>'),
         1, 1, "ERROR: {file}:9: qx_config: configGetServerGroup: Failed to find server group for missing"),
    )

    def test_each_finding_is_reported_at_its_line_with_its_weight(self):
        for what, replaced, status, strict_status, line in self.CASES:
            with self.subTest(what):
                inst = Installation(serving(**replaced))
                try:
                    code, report = run_check(inst.config)
                    strict_code, strict_report = run_check(inst.config, "--strict")
                    self.assertEqual(code, status, report)
                    self.assertEqual(strict_code, strict_status, strict_report)
                    verdict = report.splitlines()[-1]
                    self.assertEqual(verdict.split(": ")[-1].split(" (")[0],
                                     "configuration OK" if status == 0 else "configuration FAILED", report)
                    if line is None:
                        self.assertEqual(report.splitlines(), [verdict])
                    else:
                        self.assertIn(line.format(file=inst.config), report.splitlines())
                    self.assertFalse(os.path.exists(inst.log), "a check must not open the configured log")
                finally:
                    inst.close()

    def test_the_module_serves_with_what_a_check_only_warns_about(self):
        inst = Installation(serving(l6='    <Server Name="one" Wieght="3"><Transport Hostname="127.0.0.1" Port="9" '
                                       'Protocol="http"/></Server>'))
        host = inst.start()
        try:
            self.assertEqual(get(host, "/app/x").status, 500)  # taken; port 9 refuses
            self.assertIn("qx_config_parser: Server has no attribute Wieght; it is ignored. line 6 of %s" % inst.config,
                          inst.log_text())
        finally:
            self.assertEqual(host.stop(), 0)
            inst.close()


class Toolkit(unittest.TestCase):
    """The build tree is an install root: the sample's PluginInstallRoot, made
    absolute, gives a TLS toolkit that loads."""

    def sample_with_root(self, root):
        with open(os.path.join(EXAMPLES, "plugin-cfg.xml")) as f:
            text = f.read()
        replaced = re.sub(r'(<Property Name="PluginInstallRoot" Value=")[^"]*(")', r"\g<1>%s\g<2>" % root, text)
        self.assertNotEqual(replaced, text, "the sample names no PluginInstallRoot")
        return replaced

    def test_the_build_tree_holds_the_toolkit_the_sample_names(self):
        build = os.path.dirname(os.path.dirname(os.path.abspath(QRVHOST)))
        self.assertTrue(os.path.exists(os.path.join(build, "tlx8", "tlx8_64", "lib64", "tlx8ssl_64.so")))
        for root, loads in ((build, True), ("/nonexistent-quelta", False)):
            with self.subTest(root):
                inst = Installation(self.sample_with_root(root))
                try:
                    code, report = run_check(inst.config)
                    self.assertEqual(code, 0, report)
                    warned = [l for l in report.splitlines() if "holds no TLS toolkit that loads" in l]
                    self.assertEqual(len(warned), 0 if loads else 1, report)
                finally:
                    inst.close()


class StartErrors(unittest.TestCase):
    @staticmethod
    def empty_location(inst):
        with open(os.path.join(inst.dir, "plugin-cfg.loc"), "w"):
            pass

    # (what, configuration or None, location file written, then, a line stderr must hold)
    CASES = (
        ("no location file", serving(), False, None,
         "iis_plugin: GetFilterVersion: Cannot read the location file {dir}/plugin-cfg.loc: No such file or directory"),
        ("empty location file", serving(), True, empty_location.__func__,
         "iis_plugin: GetFilterVersion: The location file {dir}/plugin-cfg.loc is empty; it must hold the path of the "
         "configuration file"),
        ("location file naming a missing configuration", None, True, None,
         "iis_plugin: GetFilterVersion: Cannot open the configuration file {config} named in {dir}/plugin-cfg.loc: "
         "No such file or directory"),
        ("configuration that is not well formed", serving(l4='  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup'),
         True, None, "ERROR: lib_sxp: sxpParse: Expected '>' token; got '<'. line 5 of {config}"),
        ("route to a missing cluster",
         serving(l9='  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="missing"/>'), True, None,
         "ERROR: {config}:9: qx_config: configGetServerGroup: Failed to find server group for missing"),
    )

    def test_a_start_that_fails_says_which_file_and_why(self):
        for what, configuration, loc, then, line in self.CASES:
            with self.subTest(what):
                inst = Installation(configuration, loc=loc)
                try:
                    if then is not None:
                        then(inst)
                    done = inst.start_process()
                    stderr = done.stderr.decode(errors="replace")
                    self.assertNotEqual(done.returncode, 0, stderr)
                    self.assertIn(line.format(dir=inst.dir, config=inst.config), stderr.splitlines())
                    self.assertNotIn("listening on", stderr)
                finally:
                    inst.close()

    def test_a_log_that_cannot_be_opened_is_named_with_the_reason(self):
        inst = Installation(serving(l2='  <Log Name="/nonexistent-quelta/quelta.log" LogLevel="Warn"/>'))
        host = inst.start()
        try:
            self.assertEqual(get(host, "/app/x").status, 500)  # it serves without its log
            self.assertIn("qx_config_parser: handleLogEnd: Failed to open log file: '/nonexistent-quelta/quelta.log', "
                          "OS Err: 2 (No such file or directory)", host.lines)
        finally:
            self.assertEqual(host.stop(), 0)
            inst.close()


def lines_with(path, fragment):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line for line in f.read().splitlines() if fragment in line]


class Signals(unittest.TestCase):
    RELOADED = "qx_common: queltaReloadNow: Config was successfully reloaded"
    FAILED = "qx_common: queltaReloadNow: Config reloading FAILED; using old config"

    def setUp(self):
        self.inst = Installation(serving())
        self.host = self.inst.start()

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)
        self.inst.close()

    def signal_and_wait(self, signum, fragment, count):
        """Sends the signal and waits until qrvhost's stderr holds `count` lines with `fragment`."""
        self.host.proc.send_signal(signum)
        self.assertTrue(eventually(lambda: sum(fragment in l for l in self.host.lines) >= count),
                        "\n".join(self.host.lines))

    # (what, the file after the change, the reload line's account of it, a target now taken, one no longer taken)
    RELOADS = (
        ("route to other URIs", serving(l4='  <UriGroup Name="uris"><Uri Name="/other/*"/></UriGroup>'),
         ": routes ~1", "/other/x", "/app/x"),
        ("server moved to another port", serving(
            l4='  <UriGroup Name="uris"><Uri Name="/other/*"/></UriGroup>',
            l6='    <Server Name="one"><Transport Hostname="127.0.0.1" Port="10" Protocol="http"/></Server>'),
         ": servers ~cluster/one", "/other/x", "/app/x"),
        ("cluster and route added", serving(
            l4='  <UriGroup Name="uris"><Uri Name="/other/*"/></UriGroup><UriGroup Name="more"><Uri Name="/more/*"/>'
               '</UriGroup>',
            l6='    <Server Name="one"><Transport Hostname="127.0.0.1" Port="10" Protocol="http"/></Server>',
            l8='  </ServerCluster><ServerCluster Name="extra"><Server Name="two"><Transport Hostname="127.0.0.1" '
               'Port="11" Protocol="http"/></Server></ServerCluster>',
            l9='  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/><Route '
               'VirtualHostGroup="hosts" UriGroup="more" ServerCluster="extra"/>'),
         ": groups +extra, servers +extra/two, routes +1", "/more/x", "/app/x"),
        ("the same file again", None, ": no change to groups, servers or routes", "/more/x", "/app/x"),
    )

    def test_sighup_reloads_at_once_and_says_what_changed(self):
        # RefreshInterval -1: nothing but the signal reads the file again.
        self.assertEqual(get(self.host, "/app/x").status, 500)
        for count, (what, text, account, taken, left) in enumerate(self.RELOADS, 1):
            with self.subTest(what):
                if text is not None:
                    self.inst.write_config(text, mtime=time.time() - 100)  # the same time every step
                self.signal_and_wait(signal.SIGHUP, "SIGHUP: the module read its configuration again", count)
                self.assertEqual(lines_with(self.inst.log, self.RELOADED)[-1].split(self.RELOADED, 1)[1], account)
                self.assertEqual(get(self.host, taken).status, 500)
                self.assertEqual(get(self.host, left).status, 404)

        self.inst.write_config("<Config><Route UriGroup=\"missing\"/></Config>", mtime=time.time() - 100)
        self.signal_and_wait(signal.SIGHUP, "SIGHUP: the module could not read its configuration again", 1)
        self.assertIn(self.FAILED, self.host.lines)
        self.assertEqual(len(lines_with(self.inst.log, self.FAILED)), 1)
        self.assertEqual(get(self.host, "/more/x").status, 500)  # the old configuration serves on

    def test_sigusr1_reopens_the_access_log_and_the_module_log(self):
        self.assertEqual(get(self.host, "/app/before").status, 500)
        self.assertTrue(eventually(lambda: lines_with(self.inst.access, "/app/before")))
        logs = (self.inst.access, self.inst.log)
        for path in logs:
            os.rename(path, path + ".1")
        self.signal_and_wait(signal.SIGUSR1, "SIGUSR1: logs reopened", 1)
        self.assertEqual(get(self.host, "/app/after").status, 500)
        self.assertTrue(eventually(lambda: lines_with(self.inst.access, "/app/after")))
        self.assertEqual(lines_with(self.inst.access, "#Fields:")[0].split()[0], "#Fields:")
        self.assertEqual(lines_with(self.inst.access + ".1", "/app/after"), [])
        self.assertTrue(lines_with(self.inst.log, "QrvModuleControl: Log file %s reopened" % self.inst.log))
        self.assertTrue(lines_with(self.inst.log + ".1", "Plugins loaded."))
        self.assertEqual(lines_with(self.inst.log + ".1", "reopened"), [])


class ModuleWithoutControl(unittest.TestCase):
    def test_signals_neither_stop_nor_break_a_host_whose_module_takes_no_requests(self):
        probe = os.environ.get("PROBE_MODULE", "build/tests/libprobe_module.so")
        tmp = tempfile.TemporaryDirectory()
        access = os.path.join(tmp.name, "access.log")
        host = Host("--module", probe, "--access-log", access)
        try:
            for signum, said in ((signal.SIGHUP, "SIGHUP: the module takes no reload requests; nothing reloaded"),
                                 (signal.SIGUSR1, "SIGUSR1: logs reopened")):
                host.proc.send_signal(signum)
                self.assertTrue(eventually(lambda: said_line(host, said)), "\n".join(host.lines))
            self.assertIsNone(host.proc.poll())
            c = host.connect()
            c.send(request("GET", "/anything"))
            self.assertIn(c.read_response().status, (200, 404))
            c.close()
        finally:
            self.assertEqual(host.stop(), 0)
            tmp.cleanup()


class Service(unittest.TestCase):
    def test_version_is_the_projects_and_the_modules(self):
        with open(os.path.join(EXAMPLES, "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(quelta VERSION (\S+)", f.read()).group(1)
        done = subprocess.run([QRVHOST, "--version"], capture_output=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout.decode(), "qrvhost %s\n" % version)
        inst = Installation(serving())
        host = inst.start()
        try:
            self.assertTrue(lines_with(inst.log, "PLUGIN: Bld version: %s" % version), inst.log_text())
        finally:
            self.assertEqual(host.stop(), 0)
            inst.close()

    def test_readiness_reload_and_stop_reach_the_service_manager(self):
        tmp = tempfile.TemporaryDirectory()
        path = os.path.join(tmp.name, "notify")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(path)
        manager.settimeout(WAIT)
        inst = Installation(serving())
        host = Host("--module", inst.module, env={"NOTIFY_SOCKET": path})
        try:
            self.assertEqual(manager.recv(4096), b"READY=1")
            host.proc.send_signal(signal.SIGHUP)
            reloading = manager.recv(4096).decode()
            self.assertRegex(reloading, r"^RELOADING=1\nMONOTONIC_USEC=\d+$")
            self.assertEqual(manager.recv(4096), b"READY=1")
            self.assertTrue(eventually(lambda: said_line(host, "SIGHUP: the module read its configuration again")))
        finally:
            self.assertEqual(host.stop(), 0)
            inst.close()
        try:
            self.assertEqual(manager.recv(4096), b"STOPPING=1")
        finally:
            manager.close()
            tmp.cleanup()

    def test_the_sample_unit_passes_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        with open(os.path.join(EXAMPLES, "qrvhost.service")) as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^Type=notify$")
        self.assertRegex(unit, r"(?m)^ExecReload=/bin/kill -HUP \$MAINPID$")
        # The commands must exist for the check: the build's stand in for the installed ones.
        unit = unit.replace("/opt/quelta/bin/qrvhost", os.path.abspath(QRVHOST))
        unit = unit.replace("/opt/quelta/lib/iisQRVPlugin_http.so", os.path.abspath(
            os.environ.get("QUELTA_MODULE", "build/lib/iisQRVPlugin_http.so")))
        tmp = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(tmp.name, "qrvhost.service")
            with open(path, "w") as f:
                f.write(unit)
            done = subprocess.run([analyze, "verify", path], capture_output=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
            report = (done.stdout + done.stderr).decode(errors="replace")
            self.assertEqual(done.returncode, 0, report)
            self.assertNotIn("qrvhost.service", report)
        finally:
            tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
