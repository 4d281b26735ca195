"""The ESI row of bench/run: a page of 10 cacheable fragments through qrvhost
with the module against Varnish (ESI on, fragments cached) on the same nginx
backend. The page itself is not cacheable, so both fetch it from the backend
on every request and assemble it from their caches.

Everything lives under its own temporary directory (the backend's files, the
module's installation, Varnish's VCL and working directory); every process is
started through bench/run's Processes and stopped with it. Figures on a
shared machine are noise; the row is for a quiet one."""

import os
import shutil
import subprocess
import time

FRAGMENTS = 10
FRAGMENT_BYTES = 512
PAGE_PATH = "/app/esi/page.html"


def page_text():
    parts = ["<html><body>\n"]
    for i in range(FRAGMENTS):
        parts.append('<div>%d <esi:include src="/app/esi/f%d.html"/></div>\n' % (i, i))
    parts.append("</body></html>\n")
    return "".join(parts)


def fragment_text(i):
    line = ("fragment %d " % i).encode()
    return (line * (FRAGMENT_BYTES // len(line) + 1))[:FRAGMENT_BYTES]


def expected_page():
    out = page_text()
    for i in range(FRAGMENTS):
        out = out.replace('<esi:include src="/app/esi/f%d.html"/>' % i, fragment_text(i).decode())
    return out.encode()


def write_site(www):
    """The page and its fragments beside bench/run's files."""
    d = os.path.join(www, "app", "esi")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "page.html"), "w") as f:
        f.write(page_text())
    for i in range(FRAGMENTS):
        with open(os.path.join(d, "f%d.html" % i), "wb") as f:
            f.write(fragment_text(i))
    os.chmod(d, 0o755)


# The backend's location for the ESI site: the page asks for processing and
# is never cached; fragments may be kept five minutes under their URL.
NGINX_LOCATIONS = """
    location = /app/esi/page.html {
      add_header Surrogate-Control 'content="ESI/1.0"';
      add_header Cache-Control "no-store";
    }
    location /app/esi/ {
      add_header Surrogate-Control 'max-age=300, cacheid="URL"';
      add_header Cache-Control "max-age=300";
    }
"""

# The page passes (no waiting list for an object that is never kept), so
# Varnish fetches it every time as qrvhost does; ESI runs on passed answers.
VCL = """vcl 4.1;
backend default {
  .host = "127.0.0.1";
  .port = "%d";
}
sub vcl_recv {
  unset req.http.Cookie;
  if (req.url == "%s") {
    return (pass);
  }
}
sub vcl_backend_response {
  if (bereq.url == "%s") {
    set beresp.do_esi = true;
  } else {
    set beresp.ttl = 300s;
  }
  return (deliver);
}
"""


def start_varnish(procs, tmp, port, backend_port, cpus, log, wait_listening):
    varnishd = shutil.which("varnishd") or "/usr/sbin/varnishd"
    if not os.path.exists(varnishd):
        log("ESI row skipped: varnishd is not installed; run scripts/setup")
        return None
    d = os.path.join(tmp, "varnish")
    os.makedirs(d)
    vcl = os.path.join(d, "esi.vcl")
    with open(vcl, "w") as f:
        f.write(VCL % (backend_port, PAGE_PATH, PAGE_PATH))
    log_path = os.path.join(d, "varnishd.log")
    argv = [varnishd, "-F", "-f", vcl, "-a", "127.0.0.1:%d" % port, "-n", os.path.join(d, "work"),
            "-s", "malloc,64m", "-T", "none", "-p", "feature=+esi_ignore_https"]
    p = procs.start("varnish", argv, cpus, log_path)
    wait_listening(port, p, log_path)
    return p


def check_page(url):
    """Whether url answers the assembled page, byte for byte (two tries: the
    first fills the caches)."""
    body = b""
    for _ in range(2):
        done = subprocess.run(["curl", "-s", "--max-time", "10", url], capture_output=True, timeout=30)
        body = done.stdout
    return body == expected_page(), len(body)


def run(ctx):
    """ctx: bench/run's pieces (procs, tmp, build, www, backend_port, plan,
    threads, connections, rounds, seconds, warmup, run_wrk, free_port,
    wait_listening, qrvhost, log). Returns the figures, or None when the row
    cannot be run."""
    log = ctx["log"]
    procs = ctx["procs"]
    varnish_port = ctx["free_port"]()
    varnish = start_varnish(procs, ctx["tmp"], varnish_port, ctx["backend_port"], ctx["plan"]["front"], log,
                            ctx["wait_listening"])
    if varnish is None:
        return None
    qrv_port = ctx["free_port"]()
    qrv = ctx["qrvhost"].start(procs, qrv_port, ctx["threads"], ctx["plan"]["front"], name="qrvhost-esi")
    urls = {"qrvhost": "http://127.0.0.1:%d%s" % (qrv_port, PAGE_PATH),
            "varnish": "http://127.0.0.1:%d%s" % (varnish_port, PAGE_PATH)}
    for key, url in urls.items():
        ok, length = check_page(url)
        if not ok:
            log("ESI row skipped: %s answered %d bytes, not the assembled page of %d" %
                (key, length, len(expected_page())))
            procs.stop(qrv)
            procs.stop(varnish)
            return None
    watched = {"qrvhost": qrv, "varnish": varnish}
    threads = max(1, min(ctx["plan"]["per_role"], ctx["connections"]))
    for url in urls.values():
        ctx["run_wrk"](url, ctx["connections"], threads, ctx["warmup"], ctx["plan"]["wrk"])
    runs = []
    started = time.time()
    for r in range(ctx["rounds"]):
        order = ["qrvhost", "varnish"] if r % 2 == 0 else ["varnish", "qrvhost"]
        for key in order:
            figures = ctx["run_wrk"](urls[key], ctx["connections"], threads, ctx["seconds"], ctx["plan"]["wrk"],
                                     watched[key].pid)
            figures.update({"round": r, "front": key})
            runs.append(figures)
            log("round %d ESI %-8s %10.0f req/s p50 %.2f ms p99 %.2f ms" %
                (r + 1, key, figures["rps"] or 0, figures["p50"] or 0, figures["p99"] or 0))
    procs.stop(qrv)
    procs.stop(varnish)
    summary = {}
    for key in urls:
        mine = [x for x in runs if x["front"] == key]
        summary[key] = {name: sorted(x[name] for x in mine if x[name] is not None)[len(mine) // 2]
                        for name in ("rps", "p50", "p99")}
        summary[key]["errors"] = sum((x.get("non2xx") or 0) + (x.get("errors") or 0) for x in mine)
    q, v = summary["qrvhost"], summary["varnish"]
    ratio = q["rps"] / v["rps"] if q["rps"] and v["rps"] else None
    print("\nESI page of %d cacheable fragments (page fetched every time), %d connections" %
          (FRAGMENTS, ctx["connections"]))
    print("%-10s %12s %10s %10s" % ("front", "req/s", "p50 ms", "p99 ms"))
    for key in ("qrvhost", "varnish"):
        s = summary[key]
        print("%-10s %12.0f %10.2f %10.2f" % (key, s["rps"], s["p50"], s["p99"]))
    print("qrvhost/varnish req/s: %s (target >= 1.0)" % ("%.2f" % ratio if ratio else "-"))
    return {"fragments": FRAGMENTS, "fragment_bytes": FRAGMENT_BYTES, "summary": summary,
            "qrvhost/varnish rps": ratio, "runs": runs, "seconds": round(time.time() - started, 1)}
