"""Object storage against a real S3 endpoint (moto's server on loopback)."""
import gzip
import io
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from fixtures_s3 import SANDBOX_BUCKET, all_keys
from native_checks import assert_binds_like_def, assert_introspects_like_def

B = SANDBOX_BUCKET
PX = "pellix_common_s3"
OPT = "Optional[str]"

SIGNATURES = {
    "list_s3_objects": f"(folder_path: 'str', bucket: 'str' = '{B}', prefix: '{OPT}' = '{PX}') -> 'List[str]'",
    "delete_s3_object": f"(file_path: 'str', bucket: 'str' = '{B}', prefix: '{OPT}' = '{PX}') -> 'None'",
    "s3_path_exists": f"(file_path: 'str', bucket: 'str' = '{B}', prefix: '{OPT}' = '{PX}') -> 'bool'",
    "read_by_chunks": f"(bucket: 'str' = '{B}', key: 'str' = '', chunksize: 'int' = 100000) -> 'pd.DataFrame'",
    "read_from_s3": (f"(file_path: 'str', data_format: 'str', bucket: 'str' = '{B}', "
                     f"prefix: '{OPT}' = '{PX}', by_chunks: 'bool' = False, "
                     "chunksize: 'int' = 100000) -> 'Any'"),
    "write_to_s3": (f"(data: 'Any', file_path: 'str', data_format: 'str', index: 'bool' = True, "
                    f"bucket: 'str' = '{B}', prefix: '{OPT}' = '{PX}') -> 'None'"),
    "delete_local_folder": "(folder_path: 'str') -> 'None'",
    "delete_s3_folder": f"(folder_path: 'str', bucket: 'str' = '{B}', prefix: '{OPT}' = '{PX}') -> 'None'",
}


def put(s3, bucket, key, body=b""):
    s3.put_object(Bucket=bucket, Key=key, Body=body)


def body(s3, bucket, key):
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def gz(data: bytes) -> bytes:
    return gzip.compress(data)


def run_py(code, env=None, extra_path=None, optimize=False):
    """Run code in a fresh interpreter; its last stdout line is JSON."""
    full = dict(os.environ)
    full.update({"AWS_DEFAULT_REGION": "us-east-1", "AWS_ACCESS_KEY_ID": "testing",
                 "AWS_SECRET_ACCESS_KEY": "testing"})
    for k in ("SHOW_WARNINGS", "PELLIX_SANDBOX_BUCKET"):
        full.pop(k, None)
    full.update(env or {})
    if extra_path:
        full["PYTHONPATH"] = os.pathsep.join([str(extra_path), full.get("PYTHONPATH", "")])
    argv = [sys.executable] + (["-O"] if optimize else []) + ["-c", textwrap.dedent(code)]
    out = subprocess.run(argv, capture_output=True, text=True, env=full, cwd="/")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------- the load ----

def test_module_face(tobrel):
    import gzip as gzip_mod
    import pathlib
    import pickle as pickle_mod
    import subprocess as subprocess_mod
    import typing
    import warnings

    import botocore
    import tqdm

    assert tobrel.BUCKET == B and tobrel.PREFIX == PX and tobrel.SHOW_WARNINGS is False
    assert tobrel.pd is pd and tobrel.tqdm is tqdm.tqdm and tobrel.BytesIO is io.BytesIO
    assert tobrel.Path is pathlib.Path and tobrel.os is os and tobrel.warnings is warnings
    assert (tobrel.pickle, tobrel.gzip, tobrel.subprocess) == (pickle_mod, gzip_mod, subprocess_mod)
    assert (tobrel.Any, tobrel.List, tobrel.Optional) == (typing.Any, typing.List, typing.Optional)
    assert tobrel.botocore is botocore
    assert type(tobrel.s3_client).__name__ == "S3"
    assert tobrel.s3_resource.meta.service_name == "s3"


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_functions_look_like_defs(tobrel, name):
    fn = getattr(tobrel, name)
    assert fn.__module__ == "morvex_data.from_s3.tobrel"
    assert_introspects_like_def(fn, SIGNATURES[name])
    assert_binds_like_def(fn)


LOAD = """
import json, sys, warnings
for name in {blocked!r}:
    sys.modules[name] = None
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from morvex_data.from_s3 import tobrel
print(json.dumps({{
    "warnings": [[str(w.message), w.category.__name__] for w in caught],
    "show": tobrel.SHOW_WARNINGS,
    "bound": [n for n in ("boto3", "s3_client", "s3_resource", "botocore") if hasattr(tobrel, n)],
    "BUCKET": tobrel.BUCKET,
}}))
"""


@pytest.mark.parametrize(
    "show, blocked, warned, bound",
    [
        ("1", [], [], ["boto3", "s3_client", "s3_resource", "botocore"]),
        ("1", ["boto3"], ["'boto3' is not installed."], ["botocore"]),
        # boto3 needs botocore, so both go
        ("1", ["botocore"], ["'boto3' is not installed.", "'botocore' is not installed."], []),
        ("0", ["botocore"], [], []),
        ("true", ["botocore"], [], []),
        ("yes", ["botocore"], [], []),
        ("01", ["botocore"], [], []),
        (None, ["botocore"], [], []),
    ],
)
def test_load_with_missing_packages(show, blocked, warned, bound):
    env = {} if show is None else {"SHOW_WARNINGS": show}
    out = run_py(LOAD.format(blocked=blocked), env)
    assert out["warnings"] == [[w, "UserWarning"] for w in warned]
    assert out["show"] is (show == "1")
    assert out["bound"] == bound
    assert out["BUCKET"] == "NOT_DEFINED"


def test_without_boto3_calls_fail_on_the_unbound_client():
    out = run_py("""
        import json, sys
        sys.modules["boto3"] = None
        from morvex_data.from_s3 import tobrel
        msgs = []
        for call in (lambda: tobrel.list_s3_objects("x"), lambda: tobrel.read_from_s3("x", "pickle"),
                     lambda: tobrel.delete_s3_folder("x"), lambda: tobrel.read_by_chunks()):
            try:
                call()
            except NameError as e:
                msgs.append(str(e))
        print(json.dumps(msgs))
    """)
    assert out == ["name 's3_client' is not defined", "name 's3_client' is not defined",
                   "name 's3_resource' is not defined", "name 's3_client' is not defined"]


def test_other_load_errors_fail_the_import(tmp_path):
    (tmp_path / "boto3.py").write_text("def client(name):\n    raise RuntimeError('no endpoint')\n")
    full = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", "from morvex_data.from_s3 import tobrel"],
                         capture_output=True, text=True, env=full, cwd="/")
    assert out.returncode != 0 and "RuntimeError: no endpoint" in out.stderr


def test_bucket_and_defaults_are_fixed_at_load():
    out = run_py("""
        import json
        from morvex_data.from_s3 import tobrel as t
        t.BUCKET = "later"; t.PREFIX = "later"
        print(json.dumps([t.BUCKET, [list(f.__defaults__) for f in (
            t.list_s3_objects, t.delete_s3_object, t.s3_path_exists, t.delete_s3_folder,
            t.read_by_chunks, t.read_from_s3, t.write_to_s3)], t.delete_local_folder.__defaults__]))
    """, {"PELLIX_SANDBOX_BUCKET": "team-bucket"})
    nd = "team-bucket"
    assert out == ["later", [[nd, PX], [nd, PX], [nd, PX], [nd, PX], [nd, "", 100000],
                             [nd, PX, False, 100000], [True, nd, PX]], None]


# --------------------------------------------------------- the key rule ----

KEYS_FOR = {"p": "p/f", None: "None/f", "": "/f"}
CANDIDATES = ["f", "p/f", "None/f", "/f"]


def stored(fmt, key, by_chunks=False):
    """The object a read in `fmt` finds at `key`, telling the keys apart."""
    frame = pd.DataFrame({"k": [key]})
    if fmt == "pickle":
        return pickle.dumps({"k": key})
    if fmt in ("bytesio", "local_file_path"):
        return key.encode()
    if fmt in ("csv", "csv.gz"):
        # pandas alone decompresses by the key's suffix, and "f" has none
        text = frame.to_csv(index=False).encode()
        return gz(text) if by_chunks else text
    buf = io.BytesIO()
    frame.to_excel(buf, index=False) if fmt == "xlsx" else frame.to_parquet(buf)
    return buf.getvalue()


def seen(fmt, result, tmp_path):
    if fmt == "pickle":
        return result["k"]
    if fmt == "bytesio":
        assert result.tell() == 0
        return result.read().decode()
    if fmt == "local_file_path":
        assert result is None
        return (tmp_path / "temp" / "f").read_text()
    return result["k"][0]


@pytest.mark.parametrize("prefix", ["p", None, ""])
@pytest.mark.parametrize("fmt, by_chunks", [
    ("pickle", False), ("bytesio", False), ("local_file_path", False), ("csv", False),
    ("csv.gz", False), ("csv.gz", True), ("xlsx", False), ("parquet", False)])
def test_read_key_rule(tobrel, s3, bucket, tmp_path, monkeypatch, fmt, by_chunks, prefix):
    monkeypatch.chdir(tmp_path)
    for key in CANDIDATES:
        put(s3, bucket, key, stored(fmt, key, by_chunks))
    pandas_read = fmt in ("csv", "csv.gz", "xlsx", "parquet")
    expected = "f" if pandas_read and not prefix else KEYS_FOR[prefix]
    out = tobrel.read_from_s3("f", fmt, bucket, prefix, by_chunks)
    assert seen(fmt, out, tmp_path) == expected


def written(fmt, raw):
    if fmt == "pickle":
        return pickle.loads(raw)
    if fmt == "csv":
        return pd.read_csv(io.BytesIO(raw))
    if fmt == "xlsx":
        return pd.read_excel(io.BytesIO(raw))
    return raw


@pytest.mark.parametrize("prefix", ["p", None, ""])
@pytest.mark.parametrize("fmt", ["pickle", "bytesio", "csv", "xlsx", "local_file_path"])
def test_write_key_rule_and_round_trip(tobrel, s3, bucket, tmp_path, fmt, prefix):
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    data = {"pickle": {"any": ["object", 1]}, "bytesio": io.BytesIO(b"raw \x00 bytes"),
            "csv": frame, "xlsx": frame, "local_file_path": str(tmp_path / "up.bin")}[fmt]
    (tmp_path / "up.bin").write_bytes(b"local \xff file")
    name = "f.xlsx" if fmt == "xlsx" else "f"  # pandas picks its Excel writer by the suffix
    key = KEYS_FOR[prefix].replace("f", name)
    assert tobrel.write_to_s3(data, name, fmt, False, bucket, prefix) is None
    assert all_keys(s3, bucket) == [key]
    got = written(fmt, body(s3, bucket, key))
    if fmt in ("csv", "xlsx"):
        pd.testing.assert_frame_equal(got, frame)
    else:
        assert got == {"pickle": data, "bytesio": b"raw \x00 bytes",
                       "local_file_path": b"local \xff file"}[fmt]


def test_frame_writes_pass_index(tobrel, s3, bucket):
    frame = pd.DataFrame({"a": [1, 2]}, index=pd.Index(["r1", "r2"], name="row"))
    tobrel.write_to_s3(frame, "i.csv", "csv", bucket=bucket, prefix="p")
    assert body(s3, bucket, "p/i.csv").decode().splitlines() == ["row,a", "r1,1", "r2,2"]
    tobrel.write_to_s3(frame, "n.csv", "csv", 0, bucket, "p")
    assert body(s3, bucket, "p/n.csv").decode().splitlines() == ["a", "1", "2"]


@pytest.mark.parametrize("prefix, keys, listed", [
    ("p", ["p/x/1", "p/xy", "p/y", "x/1"], ["p/x/1", "p/xy"]),
    (None, ["None/x/1", "x/2", "/x/3"], ["None/x/1"]),
    ("", ["None/x/1", "x/2", "/x/3"], ["/x/3"]),
    ("p", ["q/x"], []),
])
def test_list_key_rule(tobrel, s3, bucket, prefix, keys, listed):
    for k in keys:
        put(s3, bucket, k)
    assert tobrel.list_s3_objects("x", bucket, prefix) == listed


@pytest.mark.parametrize("prefix, present, answer", [
    ("p", "p/f", True), (None, "None/f", True), ("", "/f", True),
    ("p", "f", False), (None, "f", False), ("", "f", False)])
def test_exists_key_rule(tobrel, s3, bucket, prefix, present, answer):
    put(s3, bucket, present)
    assert tobrel.s3_path_exists("f", bucket, prefix) is answer


@pytest.mark.parametrize("prefix, gone", [("p", "p/f"), (None, "f"), ("", "f")])
def test_delete_object_key_rule(tobrel, s3, bucket, prefix, gone):
    for k in CANDIDATES:
        put(s3, bucket, k)
    assert tobrel.delete_s3_object("f", bucket, prefix) is None
    assert sorted(all_keys(s3, bucket)) == sorted(set(CANDIDATES) - {gone})


@pytest.mark.parametrize("prefix, gone, line", [
    ("a", ["a/b/1", "a/bc", "a/b"], "s3://{b}/a/b was deleted."),
    (None, ["None/b/1"], "s3://{b}/None/b was deleted."),
    ("", ["/b/1"], "s3://{b}//b was deleted."),
    ("zz", [], "s3://{b}/zz/b was deleted."),
])
def test_delete_folder_is_a_key_prefix_match(tobrel, s3, bucket, capsys, prefix, gone, line):
    keys = ["a/b/1", "a/bc", "a/b", "a/c", "None/b/1", "/b/1", "b/1"]
    for k in keys:
        put(s3, bucket, k)
    assert tobrel.delete_s3_folder("b", bucket, prefix) is None
    assert sorted(all_keys(s3, bucket)) == sorted(set(keys) - set(gone))
    assert capsys.readouterr().out == line.format(b=bucket) + "\n"


# -------------------------------------------------------------- listing ----

class Recording:
    """The real client, with the calls of some methods written down."""

    def __init__(self, real, *names):
        self._real, self._names, self.calls = real, names, []

    def __getattr__(self, name):
        attr = getattr(self._real, name)
        if name not in self._names:
            return attr

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return attr(*args, **kwargs)
        return call


def test_listing_follows_continuation_across_pages(tobrel, s3, monkeypatch):
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.s3.models import s3_backends

    # Pages hold up to 10000 keys. The server's own store is filled directly, and the
    # bucket is left to go with the server, which keeps this quick.
    bucket = "many-keys"
    s3.create_bucket(Bucket=bucket)
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    keys = [f"p/many/{i:06d}" for i in range(10001)]
    for k in keys:
        backend.put_object(bucket, k, b"")
    put(s3, bucket, "p/other")
    rec = Recording(tobrel.s3_client, "list_objects_v2")
    monkeypatch.setattr(tobrel, "s3_client", rec)
    out = tobrel.list_s3_objects("many/", bucket, "p")
    assert out == keys
    assert [c[2].get("ContinuationToken") is None for c in rec.calls] == [True, False]
    assert all(c[2]["MaxKeys"] == 10000 and c[2]["Prefix"] == "p/many/" for c in rec.calls)


# ------------------------------------------------------ existence tests ----

def test_exists_answers_false_on_any_client_error(tobrel, s3, bucket):
    assert tobrel.s3_path_exists("f", bucket, "p") is False
    assert tobrel.s3_path_exists("f", "no-such-bucket-here", "p") is False


def test_exists_passes_other_errors(tobrel):
    import botocore.exceptions

    with pytest.raises(botocore.exceptions.ParamValidationError):
        tobrel.s3_path_exists("f", "", "p")


def test_exists_without_botocore_is_a_name_error(tobrel, s3, bucket, monkeypatch):
    put(s3, bucket, "p/f")
    monkeypatch.delattr(tobrel, "botocore")
    assert tobrel.s3_path_exists("f", bucket, "p") is True  # not looked up on success
    with pytest.raises(NameError, match="name 'botocore' is not defined") as exc:
        tobrel.s3_path_exists("g", bucket, "p")
    assert type(exc.value.__context__).__name__ == "ClientError"


@pytest.mark.parametrize("error_class, outcome", [
    ((KeyError, ValueError), False),
    (KeyError, ValueError),
    (None, TypeError),
    ((ValueError, "ClientError"), TypeError),
])
def test_exists_catches_as_its_except_clause_does(tobrel, monkeypatch, error_class, outcome):
    import types

    def head_object(**kw):
        raise ValueError("refused")

    monkeypatch.setattr(tobrel, "s3_client", types.SimpleNamespace(head_object=head_object))
    monkeypatch.setattr(tobrel, "botocore", types.SimpleNamespace(
        exceptions=types.SimpleNamespace(ClientError=error_class)))
    if outcome is False:
        assert tobrel.s3_path_exists("f", "b", "p") is False
        return
    with pytest.raises(outcome) as exc:
        tobrel.s3_path_exists("f", "b", "p")
    if outcome is TypeError:
        assert str(exc.value) == ("catching classes that do not inherit from BaseException "
                                  "is not allowed")
        assert type(exc.value.__context__) is ValueError


# ------------------------------------------------------- argument types ----

class Text(str):
    pass


CALLS = {
    "list_s3_objects": ("folder_path", "bucket"),
    "s3_path_exists": ("file_path", "bucket"),
    "delete_s3_object": ("file_path", "bucket"),
    "delete_s3_folder": ("folder_path", "bucket"),
    "read_from_s3": ("file_path", "data_format", "bucket"),
    "write_to_s3": ("file_path", "data_format", "bucket"),
    "read_by_chunks": ("bucket", "key"),
    "delete_local_folder": ("folder_path",),
}
TEXT_ARGS = [(fn, arg, bad) for fn, args in CALLS.items() for arg in args
             for bad in (None, Text("x"), b"x")]


@pytest.mark.parametrize("fn, arg, bad", TEXT_ARGS)
def test_text_arguments_are_exactly_str(tobrel, s3, fn, arg, bad, monkeypatch):
    monkeypatch.setattr(tobrel, "s3_client", None)  # nothing may reach the service
    monkeypatch.setattr(tobrel, "s3_resource", None)
    monkeypatch.setattr(tobrel, "subprocess", None)
    kwargs = {a: "x" for a in CALLS[fn]}
    if fn == "write_to_s3":
        kwargs["data"] = None
    kwargs[arg] = bad
    with pytest.raises(TypeError) as exc:
        getattr(tobrel, fn)(**kwargs)
    assert str(exc.value) == (f"Argument '{arg}' has incorrect type "
                              f"(expected str, got {type(bad).__name__})")


@pytest.mark.parametrize("fmt", ["pickle", "bytesio", "csv", "csv.gz", "xlsx", "parquet",
                                 "local_file_path", "nope"])
@pytest.mark.parametrize("kwargs, message", [
    ({"chunksize": None}, "Argument 'chunksize' has incorrect type (expected int, got NoneType)"),
    ({"chunksize": "5"}, "Argument 'chunksize' has incorrect type (expected int, got str)"),
    ({"prefix": 3}, "Argument 'prefix' has incorrect type (expected str, got int)"),
])
def test_numbers_and_prefix_checked_in_every_format(tobrel, monkeypatch, fmt, kwargs, message):
    monkeypatch.setattr(tobrel, "s3_client", None)
    with pytest.raises(TypeError) as exc:
        tobrel.read_from_s3("f", fmt, **kwargs)
    assert str(exc.value) == message


# ---------------------------------------------------- formats, messages ----

@pytest.mark.parametrize("fmt", ["CSV", "csv ", "json", "", "parquet.gz", "pickle\x00"])
def test_read_rejects_other_formats(tobrel, bucket, fmt):
    with pytest.raises(ValueError) as exc:
        tobrel.read_from_s3("f", fmt, bucket)
    assert str(exc.value) == (f'data_format="{fmt}" is not valid. '
                              'Only ("pickle", "csv", "csv.gz", "xlsx") are allowed.')


@pytest.mark.parametrize("fmt", ["parquet", "csv.gz", "Pickle", " xlsx"])
def test_write_rejects_other_formats(tobrel, s3, bucket, fmt):
    with pytest.raises(ValueError) as exc:
        tobrel.write_to_s3(pd.DataFrame({"a": [1]}), "f", fmt, bucket=bucket)
    assert str(exc.value) == (f'data_format="{fmt}" is not valid. '
                              'Only ("pickle", "bytesio", "csv", "xlsx") are allowed.')
    assert all_keys(s3, bucket) == []


def test_exact_bytesio_is_uploaded_raw_under_any_format_but_pickle(tobrel, s3, bucket):
    class Sub(io.BytesIO):
        pass

    for fmt in ("csv", "xlsx", "unknown", "local_file_path"):
        tobrel.write_to_s3(io.BytesIO(b"raw"), fmt, fmt, bucket=bucket, prefix="p")
        assert body(s3, bucket, f"p/{fmt}") == b"raw"
    stream = io.BytesIO(b"abcdef")
    stream.read(2)  # not rewound before the upload
    tobrel.write_to_s3(stream, "rest", "bytesio", bucket=bucket, prefix="p")
    assert body(s3, bucket, "p/rest") == b"cdef"
    tobrel.write_to_s3(io.BytesIO(b"raw"), "pk", "pickle", bucket=bucket, prefix="p")
    assert pickle.loads(body(s3, bucket, "p/pk")).getvalue() == b"raw"
    with pytest.raises(AttributeError, match="to_csv"):
        tobrel.write_to_s3(Sub(b"raw"), "sub", "csv", bucket=bucket, prefix="p")


def test_local_file_path_write_needs_text(tobrel, s3, bucket):
    with pytest.raises(AssertionError) as exc:
        tobrel.write_to_s3(b"/etc/hostname", "f", "local_file_path", bucket=bucket)
    assert str(exc.value) == "`data` must be passed in as a string for `local_file_path`."
    assert all_keys(s3, bucket) == []


def test_local_file_path_write_check_is_an_assertion():
    out = run_py("""
        import json
        from morvex_data.from_s3 import tobrel
        try:
            tobrel.write_to_s3(42, "f", "local_file_path", bucket="x-bucket")
        except Exception as e:
            print(json.dumps(type(e).__name__))
    """, {"AWS_ENDPOINT_URL_S3": "http://127.0.0.1:9"}, optimize=True)
    assert out == "ValueError"  # the check is skipped; the S3 library refuses 42 as a file name


@pytest.mark.parametrize("path, saved", [
    ("a/b/c.csv", "temp/a/b/c.csv"), ("c.csv", "temp/c.csv"), ("/abs.csv", "temp//abs.csv"),
    ("a..b/...", "temp/a..b/...")])
def test_local_file_path_read_saves_under_temp(tobrel, s3, bucket, tmp_path, monkeypatch,
                                               path, saved):
    monkeypatch.chdir(tmp_path)
    put(s3, bucket, "p/" + path, b"payload")
    assert tobrel.read_from_s3(path, "local_file_path", bucket, "p") is None
    assert (tmp_path / saved).read_bytes() == b"payload"


@pytest.mark.parametrize("path", ["../escape.csv", "a/../../escape.csv", "..", "a/.."])
def test_local_file_path_read_refuses_parent_segments(tobrel, s3, bucket, tmp_path, monkeypatch,
                                                      path):
    monkeypatch.chdir(tmp_path)
    put(s3, bucket, "p/" + path, b"payload")
    with pytest.raises(ValueError) as exc:
        tobrel.read_from_s3(path, "local_file_path", bucket, "p")
    assert str(exc.value) == (f'file_path="{path}" has a ".." segment; '
                              '"local_file_path" reads stay under "temp/".')
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------- chunked read ----

ROWS = pd.DataFrame({"n": range(7), "word": list("abcdefg")})


@pytest.mark.parametrize("chunksize, chunks", [(2.9, 4), (2, 4), (1, 7), (7, 1), (100000, 1)])
def test_chunked_read_keeps_rows_in_order(tobrel, s3, bucket, capsys, chunksize, chunks):
    put(s3, bucket, "r.csv.gz", gz(ROWS.to_csv(index=False).encode()))
    out = tobrel.read_from_s3("r.csv.gz", "csv.gz", bucket, "", "no", chunksize)
    pd.testing.assert_frame_equal(out, ROWS)
    err = capsys.readouterr().err
    assert f"{chunks} chunks [" in err and " chunks/s]" in err


def test_chunked_read_ignores_the_key_name(tobrel, s3, bucket):
    put(s3, bucket, "p/r.csv", gz(ROWS.to_csv(index=False).encode()))
    pd.testing.assert_frame_equal(tobrel.read_from_s3("r.csv", "csv", bucket, "p", True), ROWS)
    put(s3, bucket, "p/plain.csv", ROWS.to_csv(index=False).encode())
    with pytest.raises(gzip.BadGzipFile):
        tobrel.read_from_s3("plain.csv", "csv", bucket, "p", True)
    pd.testing.assert_frame_equal(tobrel.read_from_s3("plain.csv", "csv", bucket, "p"), ROWS)


@pytest.mark.parametrize("payload, error", [
    (gz(ROWS.to_csv(index=False).encode()), None),
    (ROWS.to_csv(index=False).encode(), gzip.BadGzipFile),
    # an open quote fails mid-stream on every pandas line; surplus fields pass pandas 2's chunks
    (gz(b'a,b\n1,2\n"3,4\n'), pd.errors.ParserError),
])
def test_chunked_read_closes_its_gzip_stream(tobrel, s3, bucket, monkeypatch, payload, error):
    opened = []

    class Recorder:
        @staticmethod
        def open(*args):
            stream = gzip.open(*args)
            opened.append(stream)
            return stream

    put(s3, bucket, "k", payload)
    monkeypatch.setattr(tobrel, "gzip", Recorder)
    if error:
        with pytest.raises(error):
            tobrel.read_by_chunks(bucket, "k", 1)
    else:
        pd.testing.assert_frame_equal(tobrel.read_by_chunks(bucket, "k", 2), ROWS)
    assert len(opened) == 1 and opened[0].closed


@pytest.mark.parametrize("close_error, seen", [
    (OSError("closing"), pd.errors.ParserError),   # what closing says: the read's error wins
    (ValueError("closing"), ValueError),           # anything else passes, chained to it
    (MemoryError(), MemoryError),
])
def test_chunked_read_error_and_closing_error(tobrel, s3, bucket, monkeypatch, close_error, seen):
    class Stream(gzip.GzipFile):
        def close(self):
            super().close()
            raise close_error

    put(s3, bucket, "k", gz(b'a,b\n1,2\n"3,4\n'))
    monkeypatch.setattr(tobrel, "gzip", type("G", (), {"open": staticmethod(
        lambda data, mode: Stream(fileobj=data, mode=mode))}))
    with pytest.raises(seen) as exc:
        tobrel.read_by_chunks(bucket, "k", 1)
    if seen is not pd.errors.ParserError:
        assert type(exc.value.__context__) is pd.errors.ParserError


def test_read_by_chunks_defaults_ask_for_the_empty_key(tobrel, monkeypatch):
    import botocore.exceptions

    rec = Recording(tobrel.s3_client, "get_object")
    monkeypatch.setattr(tobrel, "s3_client", rec)
    with pytest.raises(botocore.exceptions.ParamValidationError):
        tobrel.read_by_chunks()
    assert rec.calls == [("get_object", (), {"Bucket": B, "Key": ""})]


# ------------------------------------------------ removing local folders ----

def test_delete_local_folder_reports_rm(tobrel, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LC_ALL", "C")
    for name in ("kept", "-x", "--help"):
        (tmp_path / name / "inner").mkdir(parents=True)
        (tmp_path / name / "inner" / "f.txt").write_text("x")
    # a name like an option is still the folder to remove
    for name in ("-x", "--help"):
        assert tobrel.delete_local_folder(name) is None
        assert capsys.readouterr().out == "Output: \nError: \ncode: 0\n"
        assert not (tmp_path / name).exists()
    assert (tmp_path / "kept" / "inner" / "f.txt").exists()

    tobrel.delete_local_folder("missing")
    assert capsys.readouterr().out == (
        "Output: \nError: rm: cannot remove 'missing': No such file or directory\n\ncode: 1\n")


def test_delete_local_folder_output_must_be_ascii(tobrel, tmp_path, monkeypatch, capsys):
    class FakeProc:
        returncode = 0

        def communicate(self):
            return b"ok\n", "caf\u00e9".encode()

    class Sub:
        PIPE = subprocess.PIPE
        argv = None

        @classmethod
        def Popen(cls, argv, **kwargs):
            cls.argv, cls.kwargs = argv, kwargs
            return FakeProc()

    monkeypatch.setattr(tobrel, "subprocess", Sub)
    with pytest.raises(UnicodeDecodeError):
        tobrel.delete_local_folder("d")
    assert capsys.readouterr().out == "Output: ok\n\n"
    assert Sub.argv == ["rm", "-r", "--", "d"]
    assert Sub.kwargs == {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
