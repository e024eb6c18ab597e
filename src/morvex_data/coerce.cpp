// Adapters from vendor-shaped frames to the frame contract: column renames,
// field-name translation, and the last step that records `morvex_meta`.
#include "morvex.hpp"

namespace {

using mx::Check;
using mx::Result;

mx::Id id_attach_morvex_meta{"attach_morvex_meta"};
mx::Id id_is_intraday_freq{"is_intraday_freq"};
mx::Id id_normalize_daily_index{"normalize_daily_index"};
mx::Id id_PX_TO_OHLCV{"PX_TO_OHLCV"};
mx::Id id_VENDOR_BAR_TO_PX{"VENDOR_BAR_TO_PX"};
mx::Id id_rename_with_map{"rename_with_map"};

mx::Id id_rename{"rename"};
mx::Id id_index{"index"};
mx::Id id_names{"names"};
mx::Id id_columns{"columns"};
mx::Id id_date_level{"date_level"};
mx::Id id_freq{"freq"};
mx::Id id_index_semantics{"index_semantics"};
mx::Id id_output_tz{"output_tz"};
mx::Id id_exchange_tz{"exchange_tz"};
mx::Id id_frame_schema{"frame_schema"};
mx::Id id_D{"D"};
mx::Id id_1D{"1D"};
mx::Id id_DATE{"DATE"};
mx::Id id_timestamp{"timestamp"};
mx::Id id_calendar_date{"calendar_date"};

MX_FUNCTION(rename_with_map, (df, mapping, columns),
            .arg("df", "pd.DataFrame")
            .arg("mapping", Check::Dict, "Dict[str, str]")
            .kwonly()
            .opt("columns", py::bool_(true), Check::Bool, "bool")
            .returns("pd.DataFrame")
            .doc("Rename columns (default) or index labels using ``mapping``.")) {
    // `columns` is True or False: declared above
    return mx::call_method(df, id_rename,
                           mx::kw(columns.ptr() == Py_True ? id_columns : id_index, mapping));
}

MX_FUNCTION(rename_vendor_bars_to_px, (df),
            .arg("df", "pd.DataFrame")
            .returns("pd.DataFrame")
            .doc("Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.")) {
    return mx::call(c.global(id_rename_with_map), df, c.global(id_VENDOR_BAR_TO_PX));
}

MX_FUNCTION(map_px_fields_to_vendor, (flds, mapping),
            .arg("flds")
            .arg("mapping", Check::Dict, "Dict[str, str]")
            .returns("list", Result::List)
            .doc("Translate requested PX_* fields to vendor names; raise on unknown.")) {
    py::list out;
    py::object it = mx::steal(PyObject_GetIter(flds.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object f = mx::steal(raw);
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), f.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // The parts of the f-string in its order: the element, then the keys.
            py::object text = mx::format(f);
            py::object allowed = mx::steal(PySequence_List(mapping.ptr()));
            if (PyList_Sort(allowed.ptr()) < 0) throw py::error_already_set();
            mx::raise(PyExc_ValueError,
                      mx::steal(PyUnicode_FromFormat("Unsupported field `%U`. Allowed: %S",
                                                     text.ptr(), allowed.ptr())));
        }
        if (PyList_Append(out.ptr(), v) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

MX_FUNCTION(coerce_historical_ohlcv, (df, freq, output_tz, exchange_tz, frame_schema),
            .arg("df", "pd.DataFrame")
            .kwonly()
            .opt("freq", py::none(), Check::OptStr, "Optional[str]")
            .opt("output_tz", py::none(), Check::OptStr, "Optional[str]")
            .opt("exchange_tz", py::none(), "Optional[Union[str, Dict[str, str]]]")
            .opt("frame_schema", py::none(), Check::OptStr, "Optional[str]")
            .returns("pd.DataFrame")
            .doc("Normalize daily index when applicable and attach ``morvex_meta``.\n\n"
                 "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` × ``ID``.")) {
    py::object code = mx::str_upper(mx::truth(freq) ? freq : id_1D.h());
    if (mx::equal(code, id_1D) || mx::equal(code, id_D)) code = mx::borrow(id_1D.get());

    py::object frame = mx::borrow(df.ptr());
    py::handle semantics;
    if (mx::truth(mx::call(c.global(id_is_intraday_freq), code))) {
        semantics = id_timestamp;
    } else {
        semantics = id_calendar_date;
        py::object names = mx::getattr(mx::getattr(df, id_index), id_names);
        if (!mx::truth(names)) names = py::list();
        if (mx::contains(names, id_DATE))
            frame = mx::call(c.global(id_normalize_daily_index), df,
                             mx::kw(id_date_level, id_DATE));
    }
    return mx::call(c.global(id_attach_morvex_meta), frame, mx::kw(id_freq, code),
                    mx::kw(id_index_semantics, semantics), mx::kw(id_output_tz, output_tz),
                    mx::kw(id_exchange_tz, exchange_tz), mx::kw(id_frame_schema, frame_schema));
}

MX_FUNCTION(px_to_ohlcv_columns, (df, extra),
            .arg("df", "pd.DataFrame")
            .opt("extra", py::none(), Check::OptDict, "Optional[Dict[str, str]]")
            .returns("pd.DataFrame")
            .doc("Rename PX_* columns to open/high/low/close/volume.")) {
    py::object mapping = mx::steal(PyObject_CallOneArg(
        reinterpret_cast<PyObject *>(&PyDict_Type), c.global(id_PX_TO_OHLCV).ptr()));
    // `extra` is None or exactly a dict: declared above
    if (!extra.is_none() && PyDict_GET_SIZE(extra.ptr()) > 0) {
        if (PyDict_Update(mapping.ptr(), extra.ptr()) < 0) throw py::error_already_set();
    }
    return mx::call(c.global(id_rename_with_map), df, mapping);
}

}  // namespace

MX_MODULE(coerce, "Coerce vendor-shaped frames into the Morvex DataFrame contract.") {
    mx::bind_from(m, "typing", {"Dict", "Optional", "Union"});
    m.attr("pd") = py::module_::import("pandas");
    mx::bind_from(m, "morvex_data._horalune",
                  {"attach_morvex_meta", "is_intraday_freq", "normalize_daily_index"});
    mx::bind_from(m, "morvex_data.fields", {"PX_TO_OHLCV", "VENDOR_BAR_TO_PX"});
    mx::define_functions(m);
}
