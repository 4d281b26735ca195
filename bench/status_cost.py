"""The status page's cost row of bench/run (--status-cost): forwarding of the
1 KiB GET through qrvhost with the module, once with the status page off and
once with it on (StatusPath set) while a scraper fetches its Prometheus form
once a second, in interleaved rounds, each on a freshly started qrvhost.

Each installation lives in a directory of its own under bench/run's
temporary directory; every process is started through bench/run's Processes
and stopped with it. Figures on a shared machine are noise; the row is for a
quiet one."""

import os
import shutil
import statistics
import threading
import urllib.request

STATUS_PATH = "/quelta-status"


def install(inst, tmp, name, properties):
    """A copy of the module beside its location file and a configuration:
    bench/run's own one, with `properties` added to its Config."""
    d = os.path.join(tmp, name)
    os.makedirs(d)
    module = os.path.join(d, "iisQRVPlugin_http.so")
    shutil.copy(inst.module, module)
    with open(inst.config) as f:
        text = f.read()
    at = text.index(">", text.index("<Config")) + 1
    config = os.path.join(d, "plugin-cfg.xml")
    with open(config, "w") as f:
        f.write(text[:at] + "\n  " + properties + text[at:])
    with open(os.path.join(d, "plugin-cfg.loc"), "w") as f:
        f.write(config + "\n")
    return d, module


class Scraper(threading.Thread):
    """Fetches the metrics once a second until stopped; counts what it got."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.stopping, self.ok, self.failed = url, threading.Event(), 0, 0

    def run(self):
        while not self.stopping.wait(1.0):
            try:
                with urllib.request.urlopen(self.url, timeout=5) as r:
                    r.read()
                    self.ok += 1
            except OSError:
                self.failed += 1


def run_variants(ctx, variants, label, prefixes=None, hooks=None):
    """Forwards the 1 KiB GET through a fresh qrvhost on each installation of
    variants ({key: (dir, module)}), a warm-up each and then interleaved
    rounds; prefixes[key] goes in front of qrvhost's argv, hooks[key](port)
    runs beside wrk and returns a callable that stops it. The median figures
    by key."""
    procs, log, plan = ctx["procs"], ctx["log"], ctx["plan"]
    inst = ctx["qrvhost"]
    prefixes, hooks = prefixes or {}, hooks or {}
    keys = list(variants)
    wrk_threads = max(1, min(plan["per_role"], ctx["connections"]))
    runs = {key: [] for key in keys}

    def one(key, seconds, record):
        d, module = variants[key]
        port = ctx["free_port"]()
        log_path = os.path.join(d, "qrvhost.stderr.log")
        argv = prefixes.get(key, []) + [inst.binary, "--module", module, "--listen", "127.0.0.1:%d" % port,
                                        "--docroot", inst.docroot, "--threads", str(ctx["threads"])]
        p = procs.start("qrvhost-%s-%s" % (label, key), argv, plan["front"], log_path)
        ctx["wait_listening"](port, p, log_path)
        stop = hooks[key](port, record) if key in hooks else None
        try:
            figures = ctx["run_wrk"]("http://127.0.0.1:%d/app/1k.bin" % port, ctx["connections"], wrk_threads, seconds,
                                     plan["wrk"], p.pid)
        finally:
            if stop is not None:
                stop()
            procs.stop(p)
        if record:
            runs[key].append(figures)

    for key in keys:
        one(key, ctx["warmup"], False)
    for r in range(ctx["rounds"]):
        for key in (keys if r % 2 == 0 else list(reversed(keys))):
            one(key, ctx["seconds"], True)
            last = runs[key][-1]
            log("%s %-3s round %d %10.0f req/s p50 %.2f ms p99 %.2f ms" %
                (label, key, r + 1, last["rps"] or 0, last["p50"] or 0, last["p99"] or 0))

    summary = {}
    for key, figures in runs.items():
        def median(field):
            values = [f[field] for f in figures if f.get(field) is not None]
            return statistics.median(values) if values else None
        summary[key] = {"rps": median("rps"), "p50": median("p50"), "p99": median("p99")}
    return summary, runs


def print_summary(title, column, summary):
    """The table of a cost row and its on/off ratio of req/s."""
    off, on = summary["off"]["rps"], summary["on"]["rps"]
    ratio = on / off if on and off else None
    print("\n" + title)
    print("%-10s %12s %10s %10s" % (column, "req/s", "p50 ms", "p99 ms"))
    for key in ("off", "on"):
        s = summary[key]
        print("%-10s %12.0f %10.2f %10.2f" % (key, s["rps"] or 0, s["p50"] or 0, s["p99"] or 0))
    print("on/off req/s: %s" % ("%.3f" % ratio if ratio else "-"))
    return ratio


def run(ctx):
    inst = ctx["qrvhost"]
    variants = {"off": install(inst, ctx["tmp"], "status-off", ""),
                "on": install(inst, ctx["tmp"], "status-on",
                              '<Property Name="StatusPath" Value="%s"/>' % STATUS_PATH)}
    scrapes = [0, 0]

    def scrape(port, record):
        scraper = Scraper("http://127.0.0.1:%d%s/metrics" % (port, STATUS_PATH))
        scraper.start()

        def stop():
            scraper.stopping.set()
            scraper.join(10)
            if record:
                scrapes[0] += scraper.ok
                scrapes[1] += scraper.failed
        return stop

    summary, runs = run_variants(ctx, variants, "status", hooks={"on": scrape})
    ratio = print_summary("Status page cost: 1 KiB GET forwarded, %d connections; 'on' scraped once a second "
                          "(%d scrapes, %d failed)" % (ctx["connections"], scrapes[0], scrapes[1]), "status", summary)
    return {"summary": summary, "ratio": ratio, "scrapes": scrapes[0], "scrapes_failed": scrapes[1],
            "runs": {k: v for k, v in runs.items()}}
