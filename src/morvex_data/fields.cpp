// Canonical field names and the per-channel vendor field maps.
#include "morvex.hpp"

namespace {

py::dict make_map(std::initializer_list<std::pair<const char *, const char *>> items) {
    py::dict d;
    for (const auto &kv : items) d[kv.first] = py::str(kv.second);
    return d;
}

MX_FUNCTION(invert_map, (mapping),
            .arg("mapping", mx::Check::Dict, "Dict[str, str]")
            .returns("Dict[str, str]", mx::Result::Dict)) {
    PyObject *src = mapping.ptr();  // exactly a dict: declared above
    const Py_ssize_t size = PyDict_GET_SIZE(src);
    // Room for every entry up front: no resize and short probe chains.
    py::object out = mx::steal(mx::cpython::dict_presized(size));
    Py_ssize_t pos = 0, left = size;
    PyObject *k, *v;
    Py_hash_t hash;
    while (mx::cpython::dict_next(src, &pos, &k, &v, &hash)) {
        // The items iterator's other test: more entries than it started with.
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw py::error_already_set();
        }
        // Storing may run arbitrary __hash__/__eq__ code that mutates `mapping`.
        Py_INCREF(k);
        Py_INCREF(v);
        int rc;
        Py_hash_t vh;
        if (PyUnicode_CheckExact(v) && (vh = mx::cpython::cached_hash(v)) != -1)
            rc = mx::cpython::dict_set_known_hash(out.ptr(), v, k, vh);
        else
            rc = PyDict_SetItem(out.ptr(), v, k);
        Py_DECREF(v);
        Py_DECREF(k);
        if (rc < 0) throw py::error_already_set();
        if (PyDict_GET_SIZE(src) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
    return out;
}

}  // namespace

MX_MODULE(fields, "Canonical Bloomberg-style field names and per-channel vendor maps.") {
    mx::bind_from(m, "typing", {"Dict"});

    for (const char *name :
         {"PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS"})
        m.attr(name) = py::str(name);

    m.attr("OHLCV_FIELDS") =
        py::make_tuple("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME");

    py::dict yahoo = make_map({{"PX_OPEN", "Open"}, {"PX_HIGH", "High"}, {"PX_LOW", "Low"},
                               {"PX_LAST", "Close"}, {"PX_VOLUME", "Volume"}});
    py::dict tushare =
        make_map({{"PX_HIGH", "high"}, {"PX_LAST", "close"}, {"PX_LOW", "low"},
                  {"PX_OPEN", "open"}, {"PX_VOLUME", "vol"}, {"PX_TURNOVER", "amount"}});
    auto lower_ohlcv = [] {
        return make_map({{"PX_OPEN", "open"}, {"PX_HIGH", "high"}, {"PX_LOW", "low"},
                         {"PX_LAST", "close"}, {"PX_VOLUME", "volume"}});
    };
    py::dict xtdata = lower_ohlcv();
    py::dict qmt = lower_ohlcv();
    py::dict futu = make_map({{"PX_OPEN", "open"}, {"PX_HIGH", "high"}, {"PX_LOW", "low"},
                              {"PX_LAST", "close"}, {"PX_VOLUME", "volume"},
                              {"PX_TURNOVER", "turnover"}});
    py::dict futu_snapshot =
        make_map({{"PX_OPEN", "open_price"}, {"PX_HIGH", "high_price"},
                  {"PX_LOW", "low_price"}, {"PX_LAST", "last_price"}, {"PX_VOLUME", "volume"},
                  {"PX_TURNOVER", "turnover"}});
    py::dict vendor_bar = make_map({{"open", "PX_OPEN"}, {"high", "PX_HIGH"}, {"low", "PX_LOW"},
                                    {"close", "PX_LAST"}, {"volume", "PX_VOLUME"},
                                    {"num_ticks", "NUM_TRDS"}, {"num_trds", "NUM_TRDS"}});
    py::dict px_to_ohlcv = lower_ohlcv();

    m.attr("YAHOO_FLD_TO_VENDOR") = yahoo;
    m.attr("TUSHARE_FLD_TO_VENDOR") = tushare;
    m.attr("XTDATA_FLD_TO_VENDOR") = xtdata;
    m.attr("QMT_FLD_TO_VENDOR") = qmt;
    m.attr("FUTU_FLD_TO_VENDOR") = futu;
    m.attr("FUTU_SNAPSHOT_FLD_TO_VENDOR") = futu_snapshot;
    m.attr("VENDOR_BAR_TO_PX") = vendor_bar;
    m.attr("PX_TO_OHLCV") = px_to_ohlcv;

    py::dict field_maps;
    field_maps["yahoo"] = yahoo;
    field_maps["tushare"] = tushare;
    field_maps["xtdata"] = xtdata;
    field_maps["qmt"] = qmt;
    field_maps["futu"] = futu;
    field_maps["bqia"] = vendor_bar;
    field_maps["localcsv"] = vendor_bar;
    m.attr("FIELD_MAPS") = field_maps;

    mx::define_functions(m);
}
