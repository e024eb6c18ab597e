// Request/reply client for the Big QMT bridge agent over two Redis lists.
#include "morvex.hpp"

namespace {

using mx::Check;
using mx::Result;

mx::Id id_json{"json"}, id_time{"time"}, id_uuid{"uuid"}, id_redis{"redis"};
mx::Id id_Redis{"Redis"}, id_dumps{"dumps"}, id_loads{"loads"}, id_uuid4{"uuid4"}, id_hex{"hex"};
mx::Id id_key_prefix{"key_prefix"}, id_timeout{"timeout"}, id__r{"_r"};
mx::Id id_req_key{"req_key"}, id_res_key{"res_key"}, id_call{"call"};
mx::Id id_delete{"delete"}, id_rpush{"rpush"}, id_brpop{"brpop"}, id_close{"close"};
mx::Id id_get{"get"}, id_id{"id"}, id_op{"op"}, id_params{"params"}, id_ts{"ts"};
mx::Id id_ok{"ok"}, id_data{"data"}, id_error{"error"}, id_ping{"ping"};
mx::Id id_req_suffix{":req"}, id_res_infix{":res:"};
mx::Id id_ensure_ascii{"ensure_ascii"};
// the client settings, as keywords of the library's client class
mx::Id id_host{"host"}, id_port{"port"}, id_db{"db"}, id_decode_responses{"decode_responses"};
mx::Id id_socket_connect_timeout{"socket_connect_timeout"}, id_socket_timeout{"socket_timeout"};
mx::Id id_protocol{"protocol"}, id_password{"password"};

void setattr(py::handle o, mx::Id &name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.get(), v.ptr()) < 0) throw py::error_already_set();
}

[[noreturn]] void raise_with(PyObject *type, py::handle arg) {
    // an instance, so that a tuple argument is not spread into several
    mx::raise(type, mx::call(type, arg));
}

// ---------------------------------------------------------------- methods ----
// Declared in the class namespace's order.

MX_METHOD(QmtPipewren, __init__, (self, host, port, password, db, key_prefix, timeout),
          .arg("self")
          .opt("host", py::str("127.0.0.1"), Check::Str, "str")
          .opt("port", py::int_(6379), Check::Int, "int")
          .opt("password", py::none(), Check::OptStr, "Optional[str]")
          .opt("db", py::int_(5), Check::Int, "int")
          .opt("key_prefix", py::str("morvex:qmt"), Check::Str, "str")
          .opt("timeout", py::float_(30.0), Check::Float, "float")
          .returns("None")) {
    PyObject *prefix = key_prefix.ptr();  // exactly a str: declared above
    Py_ssize_t end = PyUnicode_GET_LENGTH(prefix);
    while (end > 0 && PyUnicode_READ_CHAR(prefix, end - 1) == ':') --end;
    setattr(self, id_key_prefix, mx::steal(PyUnicode_Substring(prefix, 0, end)));
    setattr(self, id_timeout, timeout);

    // the settings in the order the client class receives them, password last
    py::object as_port = mx::steal(PyNumber_Long(port.ptr()));
    py::object as_db = mx::steal(PyNumber_Long(db.ptr()));
    py::object stored = mx::getattr(self, id_timeout);
    py::float_ five(5.0);
    py::object connect = mx::less(five, stored) ? py::object(five) : stored;
    py::object read = mx::add(stored, py::float_(1.0));
    py::int_ protocol(2);
    const bool with_password = mx::truth(password);
    py::object redis_class = mx::getattr(c.global(id_redis), id_Redis);
    auto make = [&](auto... last) {
        return mx::call(redis_class, mx::kw(id_host, host), mx::kw(id_port, as_port),
                        mx::kw(id_db, as_db), mx::kw(id_decode_responses, Py_True),
                        mx::kw(id_socket_connect_timeout, connect),
                        mx::kw(id_socket_timeout, read), mx::kw(id_protocol, protocol), last...);
    };
    setattr(self, id__r, with_password ? make(mx::kw(id_password, password)) : make());
    return py::none();
}

MX_METHOD(QmtPipewren, req_key, (self),
          .arg("self")
          .returns("str", Result::Str)) {
    return mx::concat({mx::format(mx::getattr(self, id_key_prefix)), id_req_suffix});
}

MX_METHOD(QmtPipewren, res_key, (self, req_id),
          .arg("self")
          .arg("req_id", Check::Str, "str")
          .returns("str", Result::Str)) {
    return mx::concat({mx::format(mx::getattr(self, id_key_prefix)), id_res_infix, req_id});
}

MX_METHOD(QmtPipewren, ping, (self),
          .arg("self")
          .returns("Dict[str, Any]", Result::OptDict)) {
    return mx::call_method(self, id_call, id_ping);
}

MX_METHOD(QmtPipewren, call, (self, op, params, timeout),
          .arg("self")
          .arg("op", Check::Str, "str")
          .opt("params", py::none(), Check::OptDict, "Optional[Dict[str, Any]]")
          .opt("timeout", py::none(), Check::OptFloat, "Optional[float]")
          .returns("Any")) {
    py::object req_id = mx::getattr(mx::call_method(c.global(id_uuid), id_uuid4), id_hex);
    // every member's value first, as a dict display evaluates them: the clock
    // is Python code, which must not find the record half-built
    // (params is None or exactly a dict: declared above)
    py::object members = params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0
                             ? py::object(py::dict())
                             : mx::borrow(params.ptr());
    py::object ts = mx::call_method(c.global(id_time), id_time);
    py::dict payload;
    auto put = [&](mx::Id &k, py::handle v) {
        if (PyDict_SetItem(payload.ptr(), k.get(), v.ptr()) < 0) throw py::error_already_set();
    };
    put(id_id, req_id);
    put(id_op, op);
    put(id_params, members);
    put(id_ts, ts);

    py::object wait = timeout.is_none()
                          ? mx::steal(PyNumber_Float(mx::getattr(self, id_timeout).ptr()))
                          : mx::borrow(timeout.ptr());

    py::object reply_key = mx::call_method(self, id_res_key, req_id);
    mx::call_method(mx::getattr(self, id__r), id_delete, reply_key);

    // the client's method first, then the key, then the text
    py::object rpush = mx::getattr(mx::getattr(self, id__r), id_rpush);
    py::object request_key = mx::getattr(self, id_req_key);
    py::object text = mx::call(mx::getattr(c.global(id_json), id_dumps), payload,
                               mx::kw(id_ensure_ascii, Py_False));
    mx::call(rpush, request_key, text);

    // BRPOP with 0 would block without limit: every wait is at least one second
    py::object seconds = mx::steal(PyNumber_Long(wait.ptr()));
    py::int_ one(1);
    if (mx::less(seconds, one)) seconds = one;
    py::object result =
        mx::call_method(mx::getattr(self, id__r), id_brpop, reply_key, mx::kw(id_timeout, seconds));

    if (!mx::truth(result)) {
        py::object msg = mx::steal(PyUnicode_FromFormat(
            "QMT Redis RPC timeout after %Ss (op=%U, id=%S). Is the Big QMT bridge agent running?",
            wait.ptr(), op.ptr(), mx::format(req_id).ptr()));
        mx::raise(PyExc_TimeoutError, msg);
    }

    py::object raw = mx::unpack(result, 2)[1];  // key, raw = result
    py::object message = mx::call_method(c.global(id_json), id_loads, raw);
    // the reply record is read by member, message.get(name)
    if (!mx::truth(mx::call_method(message, id_get, id_ok))) {
        py::object error = mx::call_method(message, id_get, id_error);
        if (mx::truth(error)) raise_with(PyExc_RuntimeError, error);
        raise_with(PyExc_RuntimeError,
                   mx::steal(PyUnicode_FromFormat("RPC op=%U failed", op.ptr())));
    }
    return mx::call_method(message, id_get, id_data);
}

MX_METHOD(QmtPipewren, close, (self),
          .arg("self")
          .returns("None")) {
    try {
        mx::call_method(mx::getattr(self, id__r), id_close);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

}  // namespace

MX_MODULE(pipewren,
          "Redis RPC client for the Big QMT bridge agent (morvex-trader).\n"
          "Speaks the same wire protocol as the bridge client class of morvex-trader itself.\n"
          "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``\n"
          "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)\n"
          "Kept as a thin copy so morvex-data does not depend on morvex-trader.") {
    m.attr("json") = py::module_::import("json");
    m.attr("time") = py::module_::import("time");
    m.attr("uuid") = py::module_::import("uuid");
    mx::bind_from(m, "typing", {"Any", "Dict", "Optional"});

    try {
        m.attr("redis") = py::module_::import("redis");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::raise_from(e, PyExc_ImportError,
                       "redis is required for source='qmt'. Install with: pip install "
                       "morvex-data[qmt]  or  pip install redis");
        throw py::error_already_set();
    }

    py::dict ns;
    ns["__doc__"] = py::str("Thin Redis request/reply client for Big QMT bridge ops.");
    for (auto item : mx::class_methods(m, "QmtPipewren")) ns[item.first] = item.second;
    ns["req_key"] = mx::property(ns["req_key"]);
    m.attr("QmtPipewren") = mx::make_class(m, "QmtPipewren", py::tuple(), ns);
}
