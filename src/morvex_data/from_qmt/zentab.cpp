// The QMT field map under the name the bridge channel uses.
#include "morvex.hpp"

MX_MODULE(zentab, "Field map for Big QMT bridge — re-exported from the shared ``fields`` module.") {
    mx::bind_from(m, "morvex_data.fields", {"QMT_FLD_TO_VENDOR"});
    // the very object, so a change made through any of its names is seen through all
    m.attr("FLDS") = m.attr("QMT_FLD_TO_VENDOR");
}
