"""The request-metrics and ARM cost row of bench/run (--arm-cost): forwarding
of the 1 KiB GET through qrvhost with the module, once with metrics and ARM
off (the default) and once with both on: request metrics with logging at
traceLevel HOPS (one log line and an "rmcorrelator" header per request) and
ARM through the agent stand-in build/lib/libarm4.so, which appends every call
to a JSON-lines file in the temporary directory. Interleaved rounds, each on
a freshly started qrvhost, as for the status page's row.

Figures on a shared machine are noise; the row is for a quiet one."""

import os

import status_cost

METRICS = ('<RequestMetrics rmEnabled="true" armEnabled="true" loggingEnabled="true" traceLevel="HOPS">'
           '</RequestMetrics>')


def install(inst, tmp, name, properties):
    """status_cost's installation with its own log file, so that the metrics
    lines of 'on' are written where nothing else writes."""
    d, module = status_cost.install(inst, tmp, name, properties)
    config = os.path.join(d, "plugin-cfg.xml")
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(text.replace(inst.log, os.path.join(d, "quelta.log")))
    return d, module


def run(ctx):
    inst = ctx["qrvhost"]
    agent = os.path.join(ctx["build"], "lib", "libarm4.so")
    if not os.path.exists(agent):
        ctx["log"]("arm cost: %s is missing; run make build" % agent)
        return None
    arm = '<Property Name="ArmLibrary" Value="%s"/>' % agent
    # "metrics" and "arm" apart show which half costs what; "arm" runs the
    # stand-in without its record file, as close to a free agent as we have,
    # so that it is the module's own ARM work; "on" is both, recording.
    variants = {"off": install(inst, ctx["tmp"], "arm-off", ""),
                "metrics": install(inst, ctx["tmp"], "arm-metrics", METRICS.replace('armEnabled="true"',
                                                                                  'armEnabled="false"')),
                "arm": install(inst, ctx["tmp"], "arm-arm", arm + METRICS.replace('loggingEnabled="true"',
                                                                                 'loggingEnabled="false"')),
                "on": install(inst, ctx["tmp"], "arm-on", arm + METRICS)}
    events = os.path.join(variants["on"][0], "arm.jsonl")
    prefixes = {"on": ["env", "QUELTA_ARM4_LOG=" + events]}
    summary, runs = status_cost.run_variants(ctx, variants, "arm", prefixes=prefixes)
    lines = 0
    if os.path.exists(events):
        with open(events, "rb") as f:
            lines = sum(1 for _ in f)
    print("\nRequest metrics and ARM cost: 1 KiB GET forwarded, %d connections; 'metrics' logs each request (HOPS) "
          "and sends rmcorrelator, 'arm' reports it to the agent stand-in recording nothing, 'on' does both with the "
          "stand-in recording every call (%d agent events recorded)" % (ctx["connections"], lines))
    print("%-10s %12s %10s %10s %8s" % ("variant", "req/s", "p50 ms", "p99 ms", "x off"))
    off = summary["off"]["rps"]
    ratios = {}
    for key in ("off", "metrics", "arm", "on"):
        s = summary[key]
        ratios[key] = s["rps"] / off if s["rps"] and off else None
        print("%-10s %12.0f %10.2f %10.2f %8s" % (key, s["rps"] or 0, s["p50"] or 0, s["p99"] or 0,
                                                 "%.3f" % ratios[key] if ratios[key] else "-"))
    return {"summary": summary, "ratio": ratios["on"], "ratios": ratios, "agent_events": lines,
            "runs": {k: v for k, v in runs.items()}}
