"""The fleet's learner in batch mode, and the serving side's `Worker`: a host's
log trains to the host's own state, a fleet's logs to one state whatever the
order of the sources, every outcome counted once; a worker's ids never
collide, across threads or forks; bad input gets one line and exit 2."""

import json
import math
import os
import signal
import subprocess
import tempfile
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import ordwyne as ow
from ordwyne_offline import cli
from fleet_support import (MODEL, WORKLOAD, Host, differences, fleet_facts, number, read,
                           report, simulated_fleet, state_fields)
from test_offline_support import create_args

PARAMS = st.fixed_dictionaries(dict(
    bits=st.integers(1, 14),
    horizon=st.sampled_from([0.5, 2.0, 5.0, math.inf]),
    default_reward=st.sampled_from([0.0, -0.25, 1.0]),
    epsilon=st.sampled_from([0.0, 0.05, 0.3, 1.0]),
    forgetfulness=st.sampled_from([1.0, 0.999, 0.9, 0.5])))

HOSTS = dict(seed=st.integers(0, 2 ** 32 - 1), steps=st.integers(1, 150),
             expire_every=st.sampled_from([None, 1, 3, 10]),
             clicks=st.sampled_from([0.0, 0.3, 0.9]), odd=st.booleans())

FEW = settings(max_examples=25, deadline=None,
               suppress_health_check=[HealthCheck.too_slow])


def train(*argv):
    return cli.main(["train", *map(str, argv), "--quiet"])


@FEW
@given(params=PARAMS, alt_bits=st.integers(1, 14),
       alt_forgetfulness=st.sampled_from([1.0, 0.99, 0.7]),
       alt_epsilon=st.sampled_from([0.0, 0.5, 1.0]), **HOSTS)
def test_a_host_log_trains_to_the_hosts_own_state(params, alt_bits, alt_forgetfulness,
                                                  alt_epsilon, seed, steps, expire_every,
                                                  clicks, odd):
    alts = [{"bits": alt_bits}, {"forgetfulness": alt_forgetfulness},
            {"epsilon": alt_epsilon}]
    host = Host(seed, params, expire_every=expire_every, clicks=clicks, odd=odd,
                shadows=alts).run(steps)
    want = ow.serialize(host.state)
    with tempfile.TemporaryDirectory() as d:
        log, out = host.write(f"{d}/host.jsonl"), f"{d}/out.state"
        assert train(log, *create_args(params), "--out", out) == 0
        assert differences(read(out), want) == []

        if host.checkpoint is not None:  # the lines the checkpoint holds are skipped
            before, text = host.checkpoint
            with open(f"{d}/ckpt.state", "w") as f:
                f.write(text)
            assert train(log, "--state", f"{d}/ckpt.state", "--out", out,
                         "--report", f"{d}/r.json") == 0
            assert differences(read(out), want) == []
            assert report(f"{d}/r.json")["skipped"] == before

        # another setting: that setting's model on the host's choices;
        # epsilon changes nothing in the model
        for alt, shadow in zip(alts, host.shadows):
            assert train(log, *create_args({**params, **alt}), "--out", out) == 0
            assert differences(read(out), ow.serialize(shadow)) == [], alt
        assert differences(read(out), want, MODEL) == []


@FEW
@given(params=PARAMS, same_salt=st.booleans(), same_name=st.booleans(), **HOSTS)
def test_sources_named_in_either_order_give_the_same_state(params, same_salt, same_name,
                                                           seed, steps, expire_every,
                                                           clicks, odd):
    hosts = [Host(seed + k, params, salt="h" if same_salt else f"h{k}",
                  expire_every=expire_every, clicks=clicks, odd=odd).run(steps)
             for k in range(2)]
    with tempfile.TemporaryDirectory() as d:
        # equal base names in two directories tie on the name; the path breaks it
        paths = [f"{d}/{k}/h.jsonl" if same_name else f"{d}/h{k}.jsonl" for k in range(2)]
        for host, path in zip(hosts, paths):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            host.write(path)
        outs = []
        for order in (paths, paths[::-1]):
            outs.append(f"{d}/{len(outs)}.state")
            assert train(*order, *create_args(params), "--out", outs[-1]) == 0
        assert read(outs[0]) == read(outs[1])
        if not same_salt:  # every decision of both hosts, each resolution once
            fields = state_fields(read(outs[0]))
            for name in ("decision_count", "model_version", "pending"):
                assert number(fields, name) == sum(
                    number(state_fields(ow.serialize(h.state)), name) for h in hosts)


def test_a_fleets_logs_train_every_decision_once(tmp_path):
    """Outcomes through other workers, some late, some twice, some for no
    decision: each counted as what it is, every decision trained once."""
    events = tmp_path / "events"
    paths = simulated_fleet(events, tmp_path / "snapshots", seed=7, steps=2500, tail=3.0)
    facts = fleet_facts(paths, 2.0)
    flags = create_args(dict(bits=12, horizon=2.0, default_reward=0.0, epsilon=0.1,
                             forgetfulness=0.999))
    out, counts = tmp_path / "out.state", tmp_path / "r.json"
    assert train(events, *flags, "--out", out, "--report", counts) == 0
    c, fields = report(counts), state_fields(read(out))
    resolved = number(fields, "model_version")
    assert number(fields, "decision_count") == c["decisions"] == facts["decisions"]
    assert resolved == facts["decisions"] - facts["pending"] == c["rewarded"] + c["late"] + \
        c["expired"]
    assert number(fields, "pending") == c["pending"] == facts["pending"]
    assert c["outcomes"] + c["waiting_outcomes"] == facts["outcomes"]
    assert c["rewarded"] == facts["rewarded"] > 0
    assert c["duplicate_outcomes"] == facts["duplicates"] > 0
    assert c["orphaned_outcomes"] + c["waiting_outcomes"] == facts["orphaned"] > 0
    assert c["late"] + c["after_expiry"] == facts["late"] > 0 and c["expired"] > 0
    assert facts["pending"] == 0  # the idle workers' watermarks expired the rest
    # the same files named one by one, in reverse: the same state
    again = tmp_path / "again.state"
    assert train(*paths[::-1], *flags, "--out", again) == 0
    assert read(again) == read(out)


def _lines_of(directory):
    """(decision ids, outcome ids per file) of an event directory; every line whole."""
    ids, files = [], 0
    for name in sorted(os.listdir(directory)):
        files += 1
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        assert data.endswith(b"\n")
        for raw in data.splitlines():
            d = json.loads(raw)
            if d["event"] == "decision":
                ids.append(d["record"]["decision_id"])
    return ids, files


def _worker(tmp_path, **kw):
    from ordwyne_fleet import Worker
    return Worker(str(tmp_path / "events"), str(tmp_path / "snapshots"), name="web", bits=8,
                  horizon=10.0, **kw)


def test_threads_sharing_a_worker_write_whole_lines_and_distinct_ids(tmp_path):
    w = _worker(tmp_path)

    def serve(k):
        for n in range(300):
            r = w.decide(WORKLOAD.context(n), WORKLOAD.candidates(n), float(n))
            if n % 2:
                w.outcome(r.decision_id, 1.0, float(n))
            if n % 50 == 0:
                w.refresh()

    threads = [threading.Thread(target=serve, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.close()
    w.close()  # idempotent
    ids, files = _lines_of(tmp_path / "events")
    assert files == 1 and len(ids) == len(set(ids)) == 1200


@pytest.mark.slow
def test_a_worker_made_before_fork_gives_each_child_its_own_ids(tmp_path):
    w = _worker(tmp_path)
    for n in range(5):
        w.decide(WORKLOAD.context(n), WORKLOAD.candidates(n), float(n))
    children = []
    for k in range(4):
        pid = os.fork()
        if pid == 0:  # the child: no pytest machinery past this point
            code = 1
            try:
                for n in range(200):
                    r = w.decide(WORKLOAD.context(n), WORKLOAD.candidates(n), float(n))
                    if n % 3 == 0:
                        w.outcome(r.decision_id, 1.0, n + 0.5)
                w.close()
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    for n in range(5):
        w.decide(WORKLOAD.context(n), WORKLOAD.candidates(n), 10.0 + n)
    deadline = time.monotonic() + 60
    while children and time.monotonic() < deadline:  # a deadlocked child must not hang us
        for pid in list(children):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                assert status == 0
                children.remove(pid)
        time.sleep(0.01)
    for pid in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert not children, "a forked child hangs"
    w.close()
    ids, files = _lines_of(tmp_path / "events")
    assert files == 5 and len(ids) == len(set(ids)) == 810
    out = tmp_path / "out.state"
    assert train(tmp_path / "events", "--bits", "8", "--horizon", "10", "--out", out) == 0
    assert number(state_fields(read(out)), "decision_count") == 810


def test_a_worker_never_trains_and_loads_what_the_learner_publishes(tmp_path):
    from ordwyne_fleet import Worker
    events, snapshots = tmp_path / "events", tmp_path / "snapshots"
    w = _worker(tmp_path, max_pending=50)
    idle = _worker(tmp_path)  # writes nothing: no source of its own
    fresh = ow.serialize(ow.create(8, 10.0))
    for n in range(120):  # its pending decisions are dropped, the model stays
        r = w.decide(WORKLOAD.context(n), WORKLOAD.candidates(n), float(n))
        w.outcome(r.decision_id, 1.0, n + 0.5)
    state = ow.serialize(w.model_state)
    assert differences(state, fresh, MODEL + ("model_version",)) == []
    assert number(state_fields(state), "pending") <= 50
    assert w.refresh() is False and w.generation == 0
    w.close()
    # a learner publishes what those lines taught; the idle worker loads it once
    argv = [str(events), "--follow", "--checkpoint", str(tmp_path / "ckpt"), "--publish",
            str(snapshots), "--bits", "8", "--horizon", "10", "--every", "0.1",
            "--until-idle", "0.3", "--out", str(tmp_path / "final.state")]
    assert train(*argv) == 0
    final = read(tmp_path / "final.state")
    salt = idle.salt
    assert idle.refresh() is True and idle.generation > 0 and idle.salt != salt
    assert idle.refresh() is False
    assert differences(ow.serialize(idle.model_state), final, MODEL) == []
    late = Worker(str(events), str(snapshots), name="web")  # settings from the snapshot
    assert late.generation == idle.generation
    idle.close()
    late.close()


# -- bad input ------------------------------------------------------------------

@pytest.fixture
def inputs(tmp_path):
    host = Host(3, dict(bits=4, horizon=2.0, default_reward=0.0, epsilon=0.1,
                        forgetfulness=0.9)).run(20)
    log = host.write(tmp_path / "h.jsonl")
    state = tmp_path / "s.state"
    state.write_text(ow.serialize(host.state))
    bad = tmp_path / "bad.jsonl"
    bad.write_text(host.lines[0] + "\n" + '{"event":"outcome","decision_id":"x",'
                   '"reward":true,"t":1.0}\n')
    (tmp_path / "empty").mkdir()
    (tmp_path / "garbage.ckpt").write_text("{not json")
    return dict(log=log, state=str(state), bad=str(bad), empty=str(tmp_path / "empty"),
                dir=str(tmp_path), out=str(tmp_path / "o.state"),
                garbage=str(tmp_path / "garbage.ckpt"))


FLAGS = ["--bits", "4", "--horizon", "2"]
FOLLOW = ["--follow", "--checkpoint", "{dir}/c", "--publish", "{dir}/p"]


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required"),
    (["{log}", *FLAGS], "--out FILE is required"),
    (["{log}", "--out", "{out}"], "a start state is needed"),
    (["{dir}/nothing.jsonl", *FLAGS, "--out", "{out}"], "no such file"),
    (["{state}", *FLAGS, "--out", "{out}"], "--state"),
    (["{log}", "--state", "{log}", "--out", "{out}"], "bad state"),
    (["{log}", "--state", "{state}", "--bits", "4", "--out", "{out}"], "cannot be combined"),
    (["{log}", "--bits", "0", "--horizon", "2", "--out", "{out}"], "bits"),
    (["{log}", "--bits", "4", "--horizon", "-1", "--out", "{out}"], "horizon must be positive"),
    (["{bad}", *FLAGS, "--out", "{out}"], "bad.jsonl:2: 'reward' is not a number"),
    (["{empty}", *FLAGS, "--out", "{out}"], "no .jsonl"),
    (["-", *FLAGS, "--out", "{out}"], "-"),
    (["{log}", *FLAGS, "--out", "{dir}/no/such/dir/o"], "cannot write"),
    (["{log}", *FLAGS, "--out", "{out}", "--checkpoint", "{dir}/c"], "goes with --follow"),
    (["redis://u:secret@127.0.0.1:1/0", *FLAGS, "--out", "{out}"], "--follow"),
    (["{dir}", "--follow", *FLAGS], "--checkpoint"),
    (["{dir}", *FOLLOW, *FLAGS, "--every", "0"], "not a positive number"),
    (["{dir}", *FOLLOW, *FLAGS, "--until-idle", "nan"], "not a positive number"),
    (["{log}", *FOLLOW, *FLAGS], "not a directory"),
    (["{dir}", "{empty}", *FOLLOW, *FLAGS], "one source"),
    (["{dir}", "--follow", "--checkpoint", "{garbage}", "--publish", "{dir}/p", *FLAGS],
     "bad checkpoint"),
])
def test_bad_input_is_one_line_and_exit_2(inputs, capsys, argv, message):
    argv = [a.format(**inputs) for a in argv]
    try:
        rc = cli.main(["train", *argv])
    except SystemExit as e:  # argparse's own usage errors
        rc = e.code
    out, err = capsys.readouterr()
    assert rc == 2, (out, err)
    lines = err.strip().splitlines()
    assert lines and lines[-1].startswith("ordwyne train: ") and message in lines[-1], err
    assert "Traceback" not in err and "secret" not in out + err
    if "usage:" not in err:
        assert len(lines) == 1, err
    assert not os.path.exists(inputs["out"])


@pytest.mark.parametrize("make, call, error, message", [
    (dict(bits=None), None, ValueError, "bits and horizon are needed"),
    (dict(name="a/b"), None, ValueError, "name must be"),
    (dict(bits=0), None, ValueError, "bits"),
    (dict(horizon=0.0), None, ValueError, "horizon must be positive"),
    ({}, lambda w: w.outcome("web:0", True, 0.0), TypeError, "reward must be a number"),
    ({}, lambda w: w.outcome(7, 1.0, 0.0), TypeError, "decision_id must be a str"),
    ({}, lambda w: w.outcome("web:0", 1.0, "now"), TypeError, "t must be a number"),
    ({}, lambda w: w.watermark(None), TypeError, "t must be a number"),
    ({}, lambda w: w.decide({}, [], 0.0), ValueError, "need at least one candidate"),
    ({}, lambda w: (w.close(), w.decide({}, [("a", {})], 0.0)), ValueError, "closed"),
])
def test_worker_bad_input_raises_and_logs_nothing(tmp_path, make, call, error, message):
    from ordwyne_fleet import Worker
    kw = {**dict(name="web", bits=8, horizon=10.0), **make}
    with pytest.raises(error) as info:
        w = Worker(str(tmp_path / "events"), str(tmp_path / "snapshots"), **kw)
        call(w)
    assert message in str(info.value) and "\n" not in str(info.value)
    events = tmp_path / "events"
    written = [n for n in os.listdir(events)] if events.exists() else []
    assert all((events / n).read_bytes().count(b'"decision"') == 0 for n in written)


def test_an_unreachable_redis_at_start_is_one_line_and_exit_2(tmp_path):
    """A wrong address or port is an input error, answered at once, with the
    credentials left out (a learner that has been connected rides out outages)."""
    from fleet_support import free_port, run_train
    url = f"redis://u:secret@127.0.0.1:{free_port()}/0"
    try:
        r = run_train(url, *[a.format(dir=tmp_path) for a in FOLLOW], *FLAGS,
                      "--until-idle", "1", timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the learner keeps waiting for a Redis it never reached")
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 2 and len(lines) == 1 and lines[0].startswith("ordwyne train: ")
    assert "secret" not in r.stdout + r.stderr


@pytest.mark.parametrize("features", ["[[this is not JSON]]", "[[1,2.0],[x]]"])
def test_unread_features_are_judged_like_every_commands(tmp_path, capsys, features):
    """The learner never reads a decision's features, yet a line whose
    features are no JSON is no log line, here as in verify."""
    host = Host(3, dict(bits=4, horizon=2.0, default_reward=0.0, epsilon=0.1,
                        forgetfulness=0.9)).run(5)
    first = host.lines[0]
    start = first.index('"features":[[') + len('"features":')
    end = first.index("]]", start) + 2
    bad = tmp_path / "bad.jsonl"
    bad.write_text(first + "\n" + first[:start] + features + first[end:] + "\n")
    assert cli.main(["train", str(bad), *FLAGS, "--out", str(tmp_path / "o")]) == 2
    assert "bad.jsonl:2: not valid JSON" in capsys.readouterr().err
