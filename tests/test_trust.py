"""What the store must be trusted with: a cache hit is the result asked for,
names stay literal on object storage, a failed read never passes for a clean
listing, a re-save never exposes a private result and survives a power cut,
deletions and clears count only what they removed (and remove only what
they listed), and a damaged file names itself. The races are made certain
by hooks or held requests, never by sleeping."""

import errno
import json
import math
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import traceback
from contextlib import contextmanager
from pathlib import Path

import orjson
import pydantic
import pytest

from conftest import file_of, identity, new_bucket, put, save
from vantorel import settings
from vantorel.core import simulation_storage as ss
from vantorel.models import SimulationHyperparameters

TESTS = Path(__file__).parent


def remove(path):
    path.unlink()
    if isinstance(path, pathlib.Path) and not any(path.parent.iterdir()):
        path.parent.rmdir()


def copy_met(root, simulation_id, content, name, first):
    """Puts `content` under `name` in a type directory that the lookup by ID
    meets before (`first`) or after every other file of `simulation_id`, and
    returns its path. The walk's order is the store's own (sorted on S3,
    directory order locally, the order of writing on memory://): the
    directory is chosen by asking the walk."""
    for kind in ("aaa", "zzz", *(f"t{n}" for n in range(20))):
        copy = root / kind / name
        put(copy, content)
        for _ in range(2):
            if (ss._find_simulation_file(simulation_id) == copy) == first:
                return copy
            for other in [path for path in root.rglob("*.json") if path != copy]:
                data = other.read_bytes()  # written again: after the copy
                other.unlink()
                put(other, data)
        remove(copy)
    raise AssertionError("no type directory is met there")


def warnings(logs):
    return [message for level, message in logs() if level == "WARNING"]


def in_thread(call):
    """Runs `call` in a thread; the returned function joins it (within a
    deadline) and gives its result or raises its error."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join(30)
        assert not thread.is_alive(), "the call did not return"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return result


def on_last_match(monkeypatch, count, act):
    """Calls `act` when the listing tests the `count`th file: after it has
    read every file, before anything that follows (a clear's removals)."""
    original, seen = ss._matches_filters, []

    def matches(*args):
        seen.append(args[0])
        if len(seen) == count:
            act()
        return original(*args)

    monkeypatch.setattr(ss, "_matches_filters", matches)


# A cache hit is the result asked for.


@pytest.mark.parametrize(
    "genuine, rebound",
    [(None, False), ("met first", False), ("met after", False), (None, True), ("met first", True)],
)
def test_a_copied_file_is_never_another_results_hit(any_store, logs, monkeypatch, genuine, rebound):
    a, b = save(component_name="a"), save(component_name="b")
    place, original = file_of(any_store, a), file_of(any_store, a).read_bytes()
    place.write_bytes(file_of(any_store, b).read_bytes())  # cp b's file to a's name
    if genuine:
        copy_met(any_store, a.simulation_id, original, place.name, genuine == "met first")
    if rebound:
        load = ss.load_simulation_result
        monkeypatch.setattr(ss, "load_simulation_result", lambda i: load(i))
    before = len(logs())
    found = ss.find_simulation_result(**identity(component_name="a"))
    if genuine == "met first":
        assert found == a
    else:
        assert found is None
    misfiled = f"fdtd/b_{b.simulation_id}.json" if rebound else str(place)
    expected = [] if rebound and genuine else [f"Misfiled simulation file: {misfiled}"]
    assert [message for _, message in logs()[before:]] == expected
    if not genuine:  # a load reads what is there, as it always did
        assert ss.load_simulation_result(a.simulation_id) == b and len(logs()) == before + 1


# Names stay literal on object storage.

VERSIONED = "ring_0123456789abcdef.json?versionId="


def versioned(field, call):
    names = {field: VERSIONED}
    return {
        "save": lambda: save(**names),
        "find": lambda: ss.find_simulation_result(**identity(**names)),
        "list": lambda: ss.list_simulation_results(**names),
        "clear": lambda: ss.clear_simulation_results(**names),
    }[call]


@pytest.mark.parametrize("field", ["component_name", "simulation_type"])
@pytest.mark.parametrize("call", ["save", "find", "list", "clear"])
def test_version_queries_in_names_are_refused_on_object_storage(
    any_store, request, logs, field, call
):
    victim = save(component_name="ring")
    if isinstance(any_store, pathlib.Path):  # a local name is only a name
        versioned(field, call)()
        assert ss.find_simulation_result(**identity(component_name="ring")) == victim
        return
    before = sorted((str(path), path.read_bytes()) for path in any_store.rglob("*.json"))
    faults = request.getfixturevalue("s3_faults") if any_store.protocol == "s3" else None
    with pytest.raises(ValueError) as raised:
        versioned(field, call)()
    assert str(raised.value) == (
        f"{field} {VERSIONED!r} must not contain '?versionId=' on object storage"
    )
    if faults is not None:
        assert faults.requests == []  # nothing read or written
    assert sorted((str(p), p.read_bytes()) for p in any_store.rglob("*.json")) == before
    assert ss.find_simulation_result(**identity(component_name="ring")) == victim
    assert logs()[1:] == []


SECRET = "wJalrXUtnFEMI-K7MDENG-bPxRfiCY"


@pytest.mark.parametrize(
    "path, words",
    [
        ("//x", "an empty segment ('//') in the path"),
        ("/x//y", "an empty segment ('//') in the path"),
        ("/x", "with credentials in its URL (s3://***@{bucket}/...)"),
    ],
)
def test_store_urls_that_cannot_name_a_store_are_refused(s3_server, monkeypatch, path, words):
    bucket = new_bucket()
    credentials = f"AKIDUSER:{SECRET}@" if "credentials" in words else ""
    monkeypatch.setenv("VANTOREL_SIMULATIONS_DIR", f"s3://{credentials}{bucket}{path}")
    for call in (save, ss.list_simulation_results, settings.get_simulations_dir):
        with pytest.raises(ValueError, match=re.escape(words.format(bucket=bucket))) as raised:
            call()
        told = "".join(traceback.format_exception(raised.value)) + repr(raised.value)
        chained = raised.value.__cause__ or raised.value.__context__
        assert SECRET not in told and "AKIDUSER" not in told and chained is None
    with pytest.raises(ValueError, match="credentials") as raised:
        settings.resolve_location(f"file://AKIDUSER:{SECRET}@elsewhere/x")
    assert SECRET not in str(raised.value)
    # A trailing "/" names the same store.
    monkeypatch.setenv("VANTOREL_SIMULATIONS_DIR", f"s3://{bucket}/x/")
    record = save()
    assert ss.list_simulation_results() == [record] and ss.clear_simulation_results() == 1


# A read that failed is not damage.


def key_of(path):
    """The key of an object on S3, without its bucket."""
    return path.path.partition("/")[2]


@contextmanager
def outage(request, root, path):
    """Reads of `path` fail as on a server error while the context lasts."""
    if root.protocol == "s3":
        with request.getfixturevalue("s3_faults").fail("GET", key_of(path)):
            yield
        return
    read = root.fs.cat_file

    def failing(name, *args, **kwargs):
        if name == path.path:
            raise OSError(errno.EIO, "Input/output error")  # the store names the file
        return read(name, *args, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(root.fs, "cat_file", failing)
        yield


@pytest.mark.parametrize("any_store", ["memory", "s3"], indirect=True)
def test_a_failed_read_ends_a_listing_and_a_clear(any_store, request, logs):
    records = [save(component_name=f"c{n}") for n in range(4)]
    victim = file_of(any_store, records[2])
    with outage(request, any_store, victim):
        for call in (ss.list_simulation_results, ss.clear_simulation_results):
            with pytest.raises(OSError) as raised:
                call()
            assert raised.value.filename == str(victim) and not isinstance(
                raised.value, FileNotFoundError
            )
    assert sorted(ss.list_simulation_results(), key=lambda r: r.component_name) == records
    assert warnings(logs) == []
    if any_store.protocol == "s3":
        faults = request.getfixturevalue("s3_faults")
        for status, code in ((503, "SlowDown"), (500, "InternalError")):
            faults.fail("GET", key_of(victim), status=status, code=code, times=1)
            assert len(ss.list_simulation_results()) == 4  # the client's retry answered
        with faults.fail("GET", key_of(victim), status=403, code="AccessDenied"):
            with pytest.raises(PermissionError) as raised:
                ss.list_simulation_results()
            assert raised.value.filename == str(victim)


@pytest.mark.parametrize("any_store", ["memory", "s3"], indirect=True)
def test_a_file_removed_before_its_read_is_passed_over(any_store, request, monkeypatch, logs):
    records = [save(component_name=f"c{n}") for n in range(3)]
    if any_store.protocol == "s3":  # read together: one request is held
        gone = file_of(any_store, records[1])
        held = request.getfixturevalue("s3_faults").hold("GET", key_of(gone))
        listing = in_thread(ss.list_simulation_results)
        held.wait()
        any_store.fs.rm_file(gone.path)
        held.release()
        assert sorted(r.component_name for r in listing()) == ["c0", "c2"]
    else:  # read one by one: the others go once the first is read
        first = []

        def matches(result, *filters):
            if not first:
                first.append(result)
                for record in records:
                    if record != result:
                        any_store.fs.rm_file(file_of(any_store, record).path)
            return True

        monkeypatch.setattr(ss, "_matches_filters", matches)
        assert ss.list_simulation_results() == first
    assert warnings(logs) == []


# A re-save never exposes a private result; a save survives a power cut.

SAVER = """
import json, os, sys
sys.path.insert(0, {tests!r})
from conftest import save

store, log = {store!r}, os.environ["SYSCALL_LOG_FILE"]
os.umask(0o022)

def place(record):
    name = f"{{record.component_name}}_{{record.simulation_id}}.json"
    return os.path.join(store, record.simulation_type, name)

def mark(case):
    with open(log, "a") as file:
        file.write(f"case {{case}}\\n")

outcome = {{}}
mark("first")
save(component_name="first")
for case, prepare in {cases}:
    mark("setup")
    path = place(save(component_name=case))
    exec(prepare)
    mark(case)
    save(component_name=case, result={{"s21": [0.5]}})
    info = os.lstat(path)
    outcome[case] = [info.st_mode, info.st_uid, info.st_gid]
for case, errno_value, kind in (("nflush", "22", "nflush"), ("eio", "5", "fdtd")):
    os.environ["SYSCALL_LOG_DIR_FSYNC_ERRNO"] = errno_value
    mark(case)
    try:
        outcome[case] = os.path.exists(place(save(component_name=case, simulation_type=kind)))
    except OSError as error:
        outcome[case] = [error.errno, error.filename]
    del os.environ["SYSCALL_LOG_DIR_FSYNC_ERRNO"]
print(json.dumps(outcome))
"""

# What each re-save finds at the result's place (a statement run with `path`
# bound), the mode its temporary file is created with, and the mode (and
# owner) the result ends with.
RESAVES = {
    "private": ("os.chmod(path, 0o600)", 0o600, 0o600),
    "shared": ("os.chmod(path, 0o664)", 0o600, 0o664),
    "setid": ("os.chmod(path, 0o7755)", 0o600, 0o755),
    "owner": ("os.chown(path, 4321, 4321); os.chmod(path, 0o640)", 0o600, 0o640),
    "symlink": (
        "os.unlink(path); os.symlink(os.path.join(os.path.dirname(store), 'program'), path)",
        0o644,
        0o644,
    ),
}


def compile_syscall_log(directory):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ (which ./dev installs) is needed to build the system-call log")
    library = directory / "syscall_log.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-o", library, TESTS / "syscall_log.cpp", "-ldl"],
        check=True,
    )
    return library


@pytest.fixture(scope="module")
def logged_saves(tmp_path_factory):
    """Runs the saves of SAVER in a process whose file-system calls are
    logged (tests/syscall_log.cpp); the log by case and the outcome."""
    root = tmp_path_factory.mktemp("logged")
    store, log = root / "simulations", root / "calls.log"
    (root / "program").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "program", 0o4755)
    cases = [(case, prepare) for case, (prepare, _, _) in RESAVES.items()]
    if os.geteuid() != 0:  # only a privileged process may give a file away
        cases = [(case, prepare) for case, prepare in cases if case != "owner"]
    preload = os.environ.get("LD_PRELOAD", "")  # a sanitizer's runtime stays first
    env = os.environ | {
        "LD_PRELOAD": f"{preload} {compile_syscall_log(root)}".strip(),
        "SYSCALL_LOG_FILE": str(log),
        "SYSCALL_LOG_WATCH": str(store),
        "VANTOREL_SIMULATIONS_DIR": str(store),
    }
    script = SAVER.format(tests=str(TESTS), store=str(store), cases=cases)
    ran = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60
    )
    assert ran.returncode == 0, ran.stderr
    sections, case = {}, None
    for line in log.read_text().splitlines():
        if line.startswith("case "):
            case = line.split()[1]
            sections[case] = []
        elif case is not None:
            sections[case].append(line.split())
    return store, root / "program", sections, json.loads(ran.stdout)


def calls(section, name):
    """Indexes and arguments of the calls `name` in a section of the log."""
    return [(n, args) for n, (call, *args) in enumerate(section) if call == name]


def one_save(section, directory):
    """Checks the order of one save's calls: the temporary file created,
    given its permissions, written, flushed, renamed over the result, and
    the directory flushed. Returns the arguments of the creation."""
    [(opened, (temp, requested, created))] = calls(section, "open")
    writes = [n for n, (path,) in calls(section, "write") if path == temp]
    [(flushed, _)] = [(n, args) for n, args in calls(section, "fsync") if args == [temp]]
    [(renamed, (source, target))] = calls(section, "rename")
    [(dir_flushed, _)] = [(n, a) for n, a in calls(section, "fsync") if a == [str(directory)]]
    permissions = [n for n, (path, *_) in calls(section, "fchmod") + calls(section, "fchown")]
    assert opened < min(writes) and max(permissions, default=opened) < min(writes)
    assert max(writes) < flushed < renamed < dir_flushed and source == temp
    assert target.rpartition("/")[0] == str(directory)
    name = re.escape(target.rpartition("/")[2])
    assert re.fullmatch(rf"{re.escape(str(directory))}/\.{name}\.\d+\.\d+\.tmp", temp)
    return temp, int(requested, 8), int(created, 8)


@pytest.mark.parametrize("case", RESAVES)
def test_a_resave_is_private_until_it_has_the_replaced_files_mode(logged_saves, case):
    store, program, sections, outcome = logged_saves
    if case not in outcome:
        pytest.skip("giving a file to another owner needs root")
    _, created_mode, final_mode = RESAVES[case]
    section = sections[case]
    temp, requested, created = one_save(section, store / "fdtd")
    assert created == created_mode and requested == (0o666 if case == "symlink" else 0o600)
    if case == "symlink":  # a new file: the link's target is never touched
        assert calls(section, "fchmod") == calls(section, "fchown") == []
        assert program.read_bytes() == b"#!/bin/sh\n"
        assert stat.S_IMODE(program.stat().st_mode) == 0o4755
    else:
        assert [args for _, args in calls(section, "fchmod")] == [[temp, f"{final_mode:o}"]]
    mode, uid, gid = outcome[case]
    assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == final_mode
    owner = (4321, 4321) if case == "owner" else (os.geteuid(), os.getegid())
    assert (uid, gid) == owner


def test_a_save_flushes_the_file_and_directories_it_made(logged_saves):
    store, _, sections, outcome = logged_saves
    first = sections["first"]
    _, requested, created = one_save(first, store / "fdtd")
    assert (requested, created) == (0o666, 0o644)  # a first save: as the umask says
    [(made, _)] = [(n, a) for n, a in calls(first, "mkdir") if a == [str(store / "fdtd")]]
    [(flushed, _)] = [(n, a) for n, a in calls(first, "fsync") if a == [str(store)]]
    assert made < flushed < calls(first, "open")[0][0]
    # A file system that cannot flush a directory (EINVAL) keeps the save;
    # another failure to flush it is an error naming the file.
    assert outcome["nflush"] is True
    assert [args for _, args in calls(sections["nflush"], "fsync")][-1][-1] == "failed"
    errno_value, filename = outcome["eio"]
    assert errno_value == errno.EIO and filename.startswith(str(store / "fdtd" / "eio_"))


RLIMITED = """
import os, resource, sys
sys.path.insert(0, {tests!r})
from conftest import save
save()
free = os.open("/dev/null", os.O_RDONLY)
os.close(free)
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (free + 1, hard))  # one descriptor more
try:
    save(result={{"s21": [0.5]}})
except OSError as error:
    print(error.errno, error.filename)
"""


def test_a_temporary_file_that_cannot_be_opened_fails_the_save(tmp_path):
    store = tmp_path / "simulations"
    ran = subprocess.run(
        [sys.executable, "-c", RLIMITED.format(tests=str(TESTS))],
        env=os.environ | {"VANTOREL_SIMULATIONS_DIR": str(store)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    [saved] = (store / "fdtd").iterdir()
    assert ran.stdout.split() == ["24", str(saved)]  # EMFILE, naming the result
    assert orjson.loads(saved.read_bytes())["result"] == {"s21": [0.9, 0.8]}


# Nothing non-finite reaches a file.


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_hyperparameters_assigned_later_are_refused(store, value):
    hyperparameters = SimulationHyperparameters()
    hyperparameters.simulation_time_fs = value  # assignments are not validated
    words = f"hyperparameters['simulation_time_fs'] is {value!r}: a stored result cannot hold"
    with pytest.raises(ValueError, match=re.escape(words)):
        save(hyperparameters=hyperparameters)
    assert not store.exists()


# Deletions and clears tell the truth.


CLEARER = """
import os, sys, time
sys.path.insert(0, {tests!r})
from vantorel.core import simulation_storage as ss

barrier, count, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
matches, seen = ss._matches_filters, []

def listed_then_together(*args):
    seen.append(args[0])
    if len(seen) == count:  # every file listed: remove them with the others
        open(os.path.join(barrier, name), "w").close()
        deadline = time.monotonic() + 30
        while len(os.listdir(barrier)) < {clearers} and time.monotonic() < deadline:
            time.sleep(0.001)
    return matches(*args)

ss._matches_filters = listed_then_together
print(ss.clear_simulation_results())
"""


def test_concurrent_clears_count_each_result_once(store, tmp_path):
    count, clearers = 1500, 3
    content = save().model_dump_json().encode()
    for n in range(1, count):
        (store / "fdtd" / f"c{n}_{n:016x}.json").write_bytes(content)
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    script = CLEARER.format(tests=str(TESTS), clearers=clearers)
    running = [
        subprocess.Popen(
            [sys.executable, "-c", script, barrier, str(count), str(n)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in range(clearers)
    ]
    finished = [process.communicate(timeout=60) for process in running]
    assert [err for _, err in finished] == [""] * clearers
    assert len(list(barrier.iterdir())) == clearers  # each listed all, then removed
    assert sum(int(out) for out, _ in finished) == count
    assert list((store / "fdtd").iterdir()) == []


def removed_first(root, record, monkeypatch):
    """Makes another process remove `record`'s file after this process has
    found it, right before it removes it."""
    path = file_of(root, record)
    if isinstance(root, pathlib.Path):  # as the path of the file found is made

        class Racing(type(root)):
            def __truediv__(self, name):
                if name == path.parent.name and path.exists():
                    path.unlink()
                return super().__truediv__(name)

        monkeypatch.setattr(ss, "get_simulations_dir", lambda: Racing(root))
        return
    # The store's own call that removes it runs twice: the other process's
    # first.
    method = "call_s3" if root.protocol == "s3" else "rm_file"
    remove = getattr(root.fs, method)

    def racing(*args, **kwargs):
        if method == "rm_file" or args[0] == "delete_object":
            remove(*args, **kwargs)
        return remove(*args, **kwargs)

    monkeypatch.setattr(root.fs, method, racing)


def test_a_deletion_that_loses_a_race_says_so(any_store, monkeypatch, logs):
    record = save()
    removed_first(any_store, record, monkeypatch)
    removed = ss.delete_simulation_result(record.simulation_id)
    # A DeleteObject request answers alike whether the key was there: on S3
    # a deletion cannot tell.
    on_s3 = not isinstance(any_store, pathlib.Path) and any_store.protocol == "s3"
    assert removed is on_s3 and not file_of(any_store, record).exists()
    deleted = [m for _, m in logs() if m.startswith("Deleted")]
    assert deleted == ([f"Deleted simulation file: {file_of(any_store, record)}"] if on_s3 else [])


def test_a_clear_removes_only_the_versions_it_listed(any_store, monkeypatch, logs):
    records = [save(component_name=f"c{n}") for n in range(4)]
    resaved = {}

    def meanwhile():  # another process saves c1 twice and removes c2
        save(component_name="c1", result={"s21": [0.25]})
        # Locally the second save may get the first's freed inode back.
        resaved["c1"] = save(component_name="c1", result={"s21": [0.5]})
        file_of(any_store, records[2]).unlink()

    on_last_match(monkeypatch, 4, meanwhile)
    assert ss.clear_simulation_results() == 2
    assert ss.list_simulation_results() == [resaved["c1"]]
    deleted = [m for _, m in logs() if m.startswith("Deleted")]
    assert sorted(deleted) == [
        f"Deleted simulation file: {file_of(any_store, records[n])}" for n in (0, 3)
    ]


def test_a_type_directory_swapped_after_the_listing_cannot_redirect_a_clear(
    store, tmp_path, monkeypatch
):
    records = [save(component_name=f"c{n}") for n in range(3)]
    outside = tmp_path / "outside"
    shutil.copytree(store / "fdtd", outside)
    kept = {path.name: path.read_bytes() for path in outside.iterdir()}

    def swap():
        (store / "fdtd").rename(tmp_path / "moved")
        (store / "fdtd").symlink_to(outside, target_is_directory=True)

    on_last_match(monkeypatch, len(records), swap)
    assert ss.clear_simulation_results() == 3  # the files listed, where they went
    assert {path.name: path.read_bytes() for path in outside.iterdir()} == kept
    assert list((tmp_path / "moved").iterdir()) == []


def test_removals_never_follow_a_symlinked_type_directory(store, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    store.mkdir()
    (store / "fdtd").symlink_to(elsewhere, target_is_directory=True)
    record = save()
    inside = save(simulation_type="eme")  # a clear refuses before it removes any
    words = "Not followed: a symbolic link, and removals and moves stay inside the store"
    for call in (
        ss.clear_simulation_results,
        lambda: ss.delete_simulation_result(record.simulation_id),
    ):
        with pytest.raises(OSError, match=re.escape(words)) as raised:
            call()
        assert raised.value.errno == errno.ELOOP
        assert raised.value.filename == file_of(store, record)
    assert sorted(r.simulation_type for r in ss.list_simulation_results()) == ["eme", "fdtd"]
    assert ss.load_simulation_result(inside.simulation_id) == inside


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a directory another user cannot read")
def test_a_deletion_never_follows_a_link_whatever_its_lookup_met():
    """Before or after the link, a type directory the lookup cannot read
    sends it through pathlib's walk; the removal still goes by the
    store's handles."""
    base = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        store, outside = base / "store", base / "outside"
        for directory in (base, store, outside):
            directory.mkdir(exist_ok=True)
            directory.chmod(0o777)
        (store / "link").symlink_to(outside, target_is_directory=True)
        for n in range(50):  # one the lookup meets before the link
            (store / f"locked{n}").mkdir(mode=0)
            if os.listdir(store).index(f"locked{n}") < os.listdir(store).index("link"):
                break
        sid = "0123456789abcdef"
        victim = outside / f"x_{sid}.json"
        victim.write_bytes(b"{}")
        code = (
            # Everything imported first: another user may not read them.
            "import os, orjson, vantorel.logger, vantorel.settings\n"
            "from vantorel.core import simulation_storage as ss\n"
            "os.setgid(65534); os.setuid(65534)\n"
            f"ss.delete_simulation_result({sid!r})"
        )
        ran = subprocess.run(
            [sys.executable, "-c", code],
            env=os.environ | {"VANTOREL_SIMULATIONS_DIR": str(store)},
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert ran.returncode != 0 and "Not followed: a symbolic link" in ran.stderr
        assert victim.read_bytes() == b"{}"
    finally:
        for locked in (base / "store").glob("locked*"):
            locked.chmod(0o700)
        shutil.rmtree(base)


def test_a_symbolic_link_named_like_a_result_is_never_removed(store):
    record = save(simulation_type="eme")
    (store / "fdtd").mkdir()
    link = store / "fdtd" / f"link_{record.simulation_id}.json"
    link.symlink_to(file_of(store, record))
    assert ss.clear_simulation_results() == 1  # the file itself, not the link
    assert link.is_symlink() and not any(p.name.endswith(".aside") for p in store.rglob("*"))


@pytest.mark.parametrize("any_store", ["s3"], indirect=True)
def test_a_batched_deletion_refused_in_part_names_what_stays(any_store, logs):
    records = [save(component_name=f"c{n}") for n in range(4)]
    denied = [file_of(any_store, records[n]) for n in (1, 2)]
    bucket = any_store.path.partition("/")[0]
    policy = {
        "Version": "2012-10-17",
        "Statement": [
            {
                "Effect": "Deny",
                "Principal": "*",
                "Action": "s3:DeleteObject",
                "Resource": [f"arn:aws:s3:::{path.path}" for path in denied],
            }
        ],
    }
    any_store.fs.call_s3("put_bucket_policy", Bucket=bucket, Policy=json.dumps(policy))
    with pytest.raises(OSError) as raised:
        ss.clear_simulation_results()
    assert str(raised.value).startswith("[Errno 5] 2 object(s) not deleted (Access Denied): ")
    assert sorted(str(raised.value).partition("): ")[2].split(", ")) == sorted(map(str, denied))
    left = sorted(r.component_name for r in ss.list_simulation_results())
    assert left == ["c1", "c2"]
    deleted = [m for _, m in logs() if m.startswith("Deleted")]
    assert sorted(deleted) == [
        f"Deleted simulation file: {file_of(any_store, records[n])}" for n in (0, 3)
    ]


# A damaged file names itself.


@pytest.mark.parametrize(
    "content, error",
    [(b'{"component_name": ', orjson.JSONDecodeError), (b"[]", pydantic.ValidationError)],
)
def test_a_damaged_file_names_itself(any_store, content, error):
    record = save()
    place = file_of(any_store, record)
    place.write_bytes(content)
    with pytest.raises(error) as expected:
        ss.StoredSimulationResult.model_validate(orjson.loads(content))
    for call in (
        lambda: ss.load_simulation_result(record.simulation_id),
        lambda: ss.find_simulation_result(**identity()),
    ):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == str(expected.value)
        assert raised.value.__notes__ == [f"Simulation file: {place}"]


def test_a_file_that_grows_while_read_is_read_whole(store):
    record = save()
    argument = "x" * 100_000  # /proc reports no size: read on to the end
    with subprocess.Popen(
        ["sh", "-c", "read line", argument, argument], stdin=subprocess.PIPE
    ) as sh:
        try:
            source = Path(f"/proc/{sh.pid}/cmdline")
            place = file_of(store, record)
            place.unlink()
            place.symlink_to(source)
            with pytest.raises(orjson.JSONDecodeError) as raised:
                ss.load_simulation_result(record.simulation_id)
            assert raised.value.doc == source.read_bytes().decode()
            assert len(raised.value.doc) > 200_000
        finally:
            sh.stdin.close()
