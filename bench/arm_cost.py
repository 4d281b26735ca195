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
    variants = {"off": install(inst, ctx["tmp"], "arm-off", ""),
                "on": install(inst, ctx["tmp"], "arm-on",
                              '<Property Name="ArmLibrary" Value="%s"/>%s' % (agent, METRICS))}
    events = os.path.join(variants["on"][0], "arm.jsonl")
    prefixes = {"on": ["env", "QUELTA_ARM4_LOG=" + events]}
    summary, runs = status_cost.run_variants(ctx, variants, "arm", prefixes=prefixes)
    lines = 0
    if os.path.exists(events):
        with open(events, "rb") as f:
            lines = sum(1 for _ in f)
    ratio = status_cost.print_summary(
        "Request metrics and ARM cost: 1 KiB GET forwarded, %d connections; 'on' logs each request (HOPS) and "
        "reports it to the ARM agent stand-in (%d agent events recorded)" % (ctx["connections"], lines),
        "metrics", summary)
    return {"summary": summary, "ratio": ratio, "agent_events": lines, "runs": {k: v for k, v in runs.items()}}
