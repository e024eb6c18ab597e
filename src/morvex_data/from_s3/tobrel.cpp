// Object storage over one S3 endpoint: the key rule, listing, existence,
// deletion, reads and writes by format, and removal of local folders.
#include "morvex.hpp"

namespace {

using mx::Check;
using mx::Result;

mx::Id id_s3_client{"s3_client"};
mx::Id id_s3_resource{"s3_resource"};
mx::Id id_botocore{"botocore"};
mx::Id id_read_by_chunks{"read_by_chunks"};
mx::Id id_BytesIO{"BytesIO"};
mx::Id id_pd{"pd"};
mx::Id id_pickle{"pickle"};
mx::Id id_gzip{"gzip"};
mx::Id id_tqdm{"tqdm"};
mx::Id id_Path{"Path"};
mx::Id id_subprocess{"subprocess"};

// attributes, methods and keywords of the S3 library, pandas and the host
mx::Id id_list_objects_v2{"list_objects_v2"};
mx::Id id_delete_object{"delete_object"};
mx::Id id_head_object{"head_object"};
mx::Id id_get_object{"get_object"};
mx::Id id_download_fileobj{"download_fileobj"};
mx::Id id_upload_fileobj{"upload_fileobj"};
mx::Id id_download_file{"download_file"};
mx::Id id_upload_file{"upload_file"};
mx::Id id_exceptions{"exceptions"};
mx::Id id_ClientError{"ClientError"};
mx::Id id_Bucket{"Bucket"};
mx::Id id_Key{"Key"};
mx::Id id_Prefix{"Prefix"};
mx::Id id_MaxKeys{"MaxKeys"};
mx::Id id_ContinuationToken{"ContinuationToken"};
mx::Id id_Object{"Object"};
mx::Id id_objects{"objects"};
mx::Id id_filter{"filter"};
mx::Id id_delete{"delete"};
mx::Id id_get{"get"};
mx::Id id_read{"read"};
mx::Id id_open{"open"};
mx::Id id_close{"close"};
mx::Id id_seek{"seek"};
mx::Id id_load{"load"};
mx::Id id_dumps{"dumps"};
mx::Id id_read_csv{"read_csv"};
mx::Id id_read_excel{"read_excel"};
mx::Id id_read_parquet{"read_parquet"};
mx::Id id_to_csv{"to_csv"};
mx::Id id_to_excel{"to_excel"};
mx::Id id_concat{"concat"};
mx::Id id_mkdir{"mkdir"};
mx::Id id_PIPE{"PIPE"};
mx::Id id_Popen{"Popen"};
mx::Id id_communicate{"communicate"};
mx::Id id_returncode{"returncode"};
mx::Id id_decode{"decode"};
mx::Id a_bucket{"bucket"};
mx::Id a_key{"key"};
mx::Id a_chunksize{"chunksize"};
mx::Id a_iterator{"iterator"};
mx::Id a_unit{"unit"};
mx::Id a_index{"index"};
mx::Id a_parents{"parents"};
mx::Id a_exist_ok{"exist_ok"};
mx::Id a_stdout{"stdout"};
mx::Id a_stderr{"stderr"};

mx::Id k_Contents{"Contents"};
mx::Id k_IsTruncated{"IsTruncated"};
mx::Id k_NextContinuationToken{"NextContinuationToken"};
mx::Id k_Body{"Body"};

mx::Id t_slash{"/"};
mx::Id t_None{"None"};
mx::Id t_scheme{"s3://"};
mx::Id t_temp{"temp/"};
mx::Id t_dotdot{".."};
mx::Id t_rb{"rb"};
mx::Id t_chunks{" chunks"};
mx::Id t_ascii{"ascii"};

// The prefix as the joined key shows it: None reads "None".
py::handle prefix_text(py::handle prefix) { return prefix.is_none() ? t_None.h() : prefix; }

// prefix + "/" + path, with no trimming or normalisation.
py::str joined(py::handle prefix, py::handle path) {
    return mx::concat({prefix_text(prefix), t_slash.h(), path});
}

// The places that read a None or empty prefix as no prefix at all.
py::str bare(py::handle prefix, py::handle path) {
    // `prefix` is None or exactly a str: declared by every caller
    if (prefix.is_none() || PyUnicode_GET_LENGTH(prefix.ptr()) == 0)
        return py::reinterpret_borrow<py::str>(path);
    return joined(prefix, path);
}

py::str location(py::handle bucket, py::handle key) {
    return mx::concat({t_scheme.h(), bucket, t_slash.h(), key});
}

bool is(py::handle text, const char *literal) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), literal) == 0;
}

// What an `except` clause accepts: an exception class or a tuple of them.
bool except_class(py::handle x) {
    PyObject *o = x.ptr();
    if (!PyTuple_Check(o)) return PyExceptionClass_Check(o);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(o, i))) return false;
    return true;
}

// ------------------------------------------------------------- listing ----

MX_FUNCTION(list_s3_objects, (folder_path, bucket, prefix),
            .arg("folder_path", Check::Str, "str")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .returns("List[str]", Result::List)) {
    py::str key_prefix = joined(prefix, folder_path);
    py::object list_page = mx::getattr(c.global(id_s3_client), id_list_objects_v2);
    py::object max_keys = py::int_(10000);
    py::list keys;
    py::object token;
    for (;;) {
        py::object reply =
            token ? mx::call(list_page, mx::kw(id_Bucket, bucket), mx::kw(id_Prefix, key_prefix),
                             mx::kw(id_MaxKeys, max_keys), mx::kw(id_ContinuationToken, token))
                  : mx::call(list_page, mx::kw(id_Bucket, bucket), mx::kw(id_Prefix, key_prefix),
                             mx::kw(id_MaxKeys, max_keys));
        if (mx::contains(reply, k_Contents)) {
            for (py::handle item : reply[k_Contents.h()]) keys.append(item[id_Key.h()]);
        }
        if (!mx::truth(mx::call_method(reply, id_get, k_IsTruncated))) break;
        token = reply[k_NextContinuationToken.h()];
    }
    return keys;
}

MX_FUNCTION(delete_s3_object, (file_path, bucket, prefix),
            .arg("file_path", Check::Str, "str")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .returns("None")) {
    py::str key = bare(prefix, file_path);
    mx::call_method(c.global(id_s3_client), id_delete_object, mx::kw(id_Bucket, bucket),
                    mx::kw(id_Key, key));
    return py::none();
}

MX_FUNCTION(s3_path_exists, (file_path, bucket, prefix),
            .arg("file_path", Check::Str, "str")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .returns("bool")) {
    py::str key = joined(prefix, file_path);
    py::object head = mx::getattr(c.global(id_s3_client), id_head_object);
    try {
        mx::call(head, mx::kw(id_Bucket, bucket), mx::kw(id_Key, key));
    } catch (py::error_already_set &e) {
        py::object client_error;
        try {
            client_error =
                mx::getattr(mx::getattr(c.global(id_botocore), id_exceptions), id_ClientError);
        } catch (py::error_already_set &lookup) {
            // raised while handling the service's error, as an except clause would
            PyException_SetContext(lookup.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        if (!except_class(client_error)) {
            // raised while handling the service's error, as the except clause raises it
            py::object refused = mx::steal(PyObject_CallOneArg(
                PyExc_TypeError,
                py::str("catching classes that do not inherit from BaseException is not "
                        "allowed")
                    .ptr()));
            PyException_SetContext(refused.ptr(), e.value().inc_ref().ptr());
            PyErr_Restore(Py_NewRef(PyExc_TypeError), refused.release().ptr(), nullptr);
            throw py::error_already_set();
        }
        if (e.matches(client_error)) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

// -------------------------------------------------------------- reading ----

MX_FUNCTION(read_by_chunks, (bucket, key, chunksize),
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("key", py::str(""), Check::Str, "str")
            .opt("chunksize", py::int_(100000), Check::Int, "int")
            .returns("pd.DataFrame")) {
    py::object reply = mx::call_method(c.global(id_s3_client), id_get_object,
                                       mx::kw(id_Bucket, bucket), mx::kw(id_Key, key));
    py::object body = mx::call_method(reply[k_Body.h()], id_read);
    py::object gzip = c.global(id_gzip);
    py::object stream = mx::call_method(gzip, id_open, mx::call(c.global(id_BytesIO), body), t_rb);
    py::object frame;
    try {
        py::object pd = c.global(id_pd);
        py::object reader = mx::call_method(pd, id_read_csv, stream, mx::kw(a_chunksize, chunksize),
                                            mx::kw(a_iterator, py::handle(Py_True)));
        py::object bar = mx::call(c.global(id_tqdm), reader, mx::kw(a_unit, t_chunks));
        frame = mx::call_method(pd, id_concat, mx::steal(PySequence_List(bar.ptr())));
    } catch (py::error_already_set &read_error) {
        // The caller sees the read's own error over what closing the stream
        // says (OSError); anything else closing raises passes on, chained to
        // the read's error as a `finally` chains it.
        try {
            mx::call_method(stream, id_close);
        } catch (py::error_already_set &close_error) {
            if (!close_error.matches(PyExc_OSError)) {
                PyException_SetContext(close_error.value().ptr(),
                                       read_error.value().inc_ref().ptr());
                throw;
            }
        }
        throw;
    }
    mx::call_method(stream, id_close);
    return frame;
}

void reject_parent_segments(py::handle file_path) {
    py::object parts = mx::steal(PyUnicode_Split(file_path.ptr(), t_slash.get(), -1));
    for (py::handle part : parts) {
        if (PyUnicode_Compare(part.ptr(), t_dotdot.get()) == 0) {
            py::str msg = mx::concat({py::str("file_path=\""), file_path,
                                      py::str("\" has a \"..\" segment; \"local_file_path\" "
                                              "reads stay under \"temp/\".")});
            mx::raise(PyExc_ValueError, msg);
        }
    }
}

MX_FUNCTION(read_from_s3, (file_path, data_format, bucket, prefix, by_chunks, chunksize),
            .arg("file_path", Check::Str, "str")
            .arg("data_format", Check::Str, "str")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .opt("by_chunks", py::bool_(false), Check::Bool, "bool")
            .opt("chunksize", py::int_(100000), Check::Int, "int")
            .returns("Any")) {
    py::handle fmt = data_format;
    if (is(fmt, "pickle") || is(fmt, "bytesio")) {
        py::object stream = mx::call(c.global(id_BytesIO));
        mx::call_method(c.global(id_s3_client), id_download_fileobj, bucket,
                        joined(prefix, file_path), stream);
        mx::call_method(stream, id_seek, py::int_(0));
        if (is(fmt, "bytesio")) return stream;
        return mx::call_method(c.global(id_pickle), id_load, stream);
    }
    if (is(fmt, "csv") || is(fmt, "csv.gz")) {
        py::str key = bare(prefix, file_path);
        // `by_chunks` is True or False: declared above
        if (by_chunks.ptr() == Py_True)
            return mx::call(c.global(id_read_by_chunks), mx::kw(a_bucket, bucket),
                            mx::kw(a_key, key), mx::kw(a_chunksize, chunksize));
        return mx::call_method(c.global(id_pd), id_read_csv, location(bucket, key));
    }
    if (is(fmt, "xlsx"))
        return mx::call_method(c.global(id_pd), id_read_excel,
                               location(bucket, bare(prefix, file_path)));
    if (is(fmt, "parquet"))
        return mx::call_method(c.global(id_pd), id_read_parquet,
                               location(bucket, bare(prefix, file_path)));
    if (is(fmt, "local_file_path")) {
        // "temp/" + a path with ".." could land anywhere on the disk
        reject_parent_segments(file_path);
        py::str key = joined(prefix, file_path);
        // exactly a str: declared above
        Py_ssize_t len = PyUnicode_GET_LENGTH(file_path.ptr());
        Py_ssize_t cut = PyUnicode_FindChar(file_path.ptr(), '/', 0, len, -1);
        if (cut == -2) throw py::error_already_set();
        py::object folder = cut < 0 ? py::str("")
                                    : mx::steal(PyUnicode_Substring(file_path.ptr(), 0, cut));
        py::object dir = mx::call(c.global(id_Path), mx::concat({t_temp.h(), folder}));
        mx::call_method(dir, id_mkdir, mx::kw(a_parents, py::handle(Py_True)),
                        mx::kw(a_exist_ok, py::handle(Py_True)));
        py::object object = mx::call_method(c.global(id_s3_resource), id_Object, bucket, key);
        mx::call_method(object, id_download_file, mx::concat({t_temp.h(), file_path}));
        return py::none();
    }
    py::str msg = mx::concat({py::str("data_format=\""), fmt,
                              py::str("\" is not valid. Only (\"pickle\", \"csv\", \"csv.gz\", "
                                      "\"xlsx\") are allowed.")});
    mx::raise(PyExc_ValueError, msg);
}

// -------------------------------------------------------------- writing ----

MX_FUNCTION(write_to_s3, (data, file_path, data_format, index, bucket, prefix),
            .arg("data", "Any")
            .arg("file_path", Check::Str, "str")
            .arg("data_format", Check::Str, "str")
            .opt("index", py::bool_(true), "bool")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .returns("None")) {
    py::handle fmt = data_format;
    if (is(fmt, "pickle")) {
        py::object bytes = mx::call_method(c.global(id_pickle), id_dumps, data);
        py::object client = c.global(id_s3_client);
        mx::call_method(client, id_upload_fileobj, mx::call(c.global(id_BytesIO), bytes), bucket,
                        joined(prefix, file_path));
        return py::none();
    }
    if (is(fmt, "bytesio") ||
        reinterpret_cast<PyObject *>(Py_TYPE(data.ptr())) == c.global(id_BytesIO).ptr()) {
        mx::call_method(c.global(id_s3_client), id_upload_fileobj, data, bucket,
                        joined(prefix, file_path));
        return py::none();
    }
    if (is(fmt, "csv") || is(fmt, "xlsx")) {
        mx::call_method(data, is(fmt, "csv") ? id_to_csv : id_to_excel,
                        location(bucket, joined(prefix, file_path)), mx::kw(a_index, index));
        return py::none();
    }
    if (is(fmt, "local_file_path")) {
        mx::assert_(PyUnicode_CheckExact(data.ptr()),
                    py::str("`data` must be passed in as a string for `local_file_path`."));
        py::object object = mx::call_method(c.global(id_s3_resource), id_Object, bucket,
                                            joined(prefix, file_path));
        mx::call_method(object, id_upload_file, data);
        return py::none();
    }
    py::str msg = mx::concat({py::str("data_format=\""), fmt,
                              py::str("\" is not valid. Only (\"pickle\", \"bytesio\", \"csv\", "
                                      "\"xlsx\") are allowed.")});
    mx::raise(PyExc_ValueError, msg);
}

// ------------------------------------------------------------- removal ----

MX_FUNCTION(delete_local_folder, (folder_path),
            .arg("folder_path", Check::Str, "str")
            .returns("None")) {
    py::object subprocess = c.global(id_subprocess);
    // "--" ends rm's options, so a folder named like an option is removed as a folder
    py::list argv = mx::text_list({"rm", "-r", "--"});
    argv.append(folder_path);
    py::object pipe = mx::getattr(subprocess, id_PIPE);
    py::object proc = mx::call_method(subprocess, id_Popen, argv, mx::kw(a_stdout, pipe),
                                      mx::kw(a_stderr, pipe));
    py::object streams = mx::call_method(proc, id_communicate);
    py::object out = mx::item(streams, 0);
    py::object err = mx::item(streams, 1);
    mx::print(mx::concat({py::str("Output: "), mx::call_method(out, id_decode, t_ascii)}));
    mx::print(mx::concat({py::str("Error: "), mx::call_method(err, id_decode, t_ascii)}));
    mx::print(mx::concat({py::str("code: "), py::str(mx::getattr(proc, id_returncode))}));
    return py::none();
}

MX_FUNCTION(delete_s3_folder, (folder_path, bucket, prefix),
            .arg("folder_path", Check::Str, "str")
            .opt("bucket", m.attr("BUCKET"), Check::Str, "str")
            .opt("prefix", m.attr("PREFIX"), Check::OptStr, "Optional[str]")
            .returns("None")) {
    py::object store = mx::call_method(c.global(id_s3_resource), id_Bucket, bucket);
    py::object matched = mx::call_method(mx::getattr(store, id_objects), id_filter,
                                         mx::kw(id_Prefix, joined(prefix, folder_path)));
    mx::call_method(matched, id_delete);
    py::str was(" was deleted.");
    mx::print(mx::concat(
        {t_scheme.h(), bucket, t_slash.h(), prefix_text(prefix), t_slash.h(), folder_path, was}));
    return py::none();
}

}  // namespace

MX_MODULE(tobrel, "Object storage on S3: listing, existence tests, deletion, and reads and "
                  "writes by format.") {
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    mx::bind_from(m, "pathlib", {"Path"});
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("gzip") = py::module_::import("gzip");
    m.attr("subprocess") = py::module_::import("subprocess");
    mx::bind_from(m, "typing", {"Any", "List", "Optional"});
    mx::bind_from(m, "io", {"BytesIO"});
    m.attr("pd") = py::module_::import("pandas");
    mx::bind_from(m, "tqdm", {"tqdm"});

    const bool show = mx::read_show_warnings(m, os);

    mx::optional_import(
        [&] {
            py::module_ boto3 = py::module_::import("boto3");
            m.attr("boto3") = boto3;
            m.attr("s3_client") = boto3.attr("client")("s3");
            m.attr("s3_resource") = boto3.attr("resource")("s3");
        },
        show, "'boto3' is not installed.");
    mx::optional_import(
        [&] {
            // ClientError lives in the exceptions submodule
            py::module_::import("botocore.exceptions");
            m.attr("botocore") = py::module_::import("botocore");
        },
        show, "'botocore' is not installed.");

    m.attr("BUCKET") = os.attr("getenv")("PELLIX_SANDBOX_BUCKET", "NOT_DEFINED");
    m.attr("PREFIX") = py::str("pellix_common_s3");

    mx::define_functions(m);
}
