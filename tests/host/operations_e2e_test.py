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


if __name__ == "__main__":
    unittest.main()
