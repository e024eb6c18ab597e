// Big QMT financial statement tables: their columns, the dataset aliases that
// lead to them and the holders datasets that only xtdata serves.
#include "morvex.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

mx::Id id_table_fields{"_TABLE_FIELDS"};
mx::Id id_alias_to_table{"_ALIAS_TO_TABLE"};
mx::Id id_xtdata_only{"_XTDATA_ONLY"};
mx::Id id_get{"get"};
mx::Id id_strip{"strip"}, id_dot{"."};
mx::Id id_replace{"replace"}, id_underscore{"_"}, id_nothing{""};

using mx::Check;
using mx::Result;

struct Table {
    const char *id;
    std::vector<const char *> columns;
};

// The column names are the vendor's own, misspellings included.
const std::vector<Table> &tables() {
    static const std::vector<Table> t = {
        {"ASHAREBALANCESHEET",
         {"int_rcv", "fin_assets_avail_for_sale", "held_to_mty_invest", "long_term_eqy_invest",
          "fix_assets", "intang_assets", "deferred_tax_assets", "tot_assets",
          "tradable_fin_liab", "empl_ben_payable", "taxes_surcharges_payable", "int_payable",
          "bonds_payable", "deferred_tax_liab", "tot_liab", "cap_stk", "cap_rsrv",
          "surplus_rsrv", "undistributed_profit", "tot_shrhldr_eqy_excl_min_int",
          "minority_int", "tot_liab_shrhldr_eqy", "total_equity", "cash_equivalents",
          "bill_receivable", "account_receivable", "advance_payment", "other_receivable",
          "other_current_assets", "total_current_assets", "inventories", "constru_in_process",
          "construction_materials", "long_deferred_expense", "total_non_current_assets",
          "shortterm_loan", "dividend_payable", "other_payable",
          "non_current_liability_in_one_year", "other_current_liability",
          "longterm_account_payable", "accounts_payable", "advance_peceipts",
          "total_current_liability", "notes_payable", "long_term_loans", "grants_received",
          "other_non_current_liabilities", "non_current_liabilities", "specific_reserves",
          "goodwill"}},
        {"ASHAREINCOME",
         {"plus_net_invest_inc", "incl_inc_invest_assoc_jv_entp", "less_taxes_surcharges_ops",
          "revenue", "total_operating_cost", "revenue_inc", "total_expense",
          "less_impair_loss_assets", "oper_profit", "plus_non_oper_rev", "less_non_oper_exp",
          "tot_profit", "inc_tax", "net_profit_incl_min_int_inc", "net_profit_excl_min_int_inc",
          "less_gerl_admin_exp", "sale_expense", "financial_expense", "total_income",
          "total_income_minority", "change_income_fair_value", "earned_premium"}},
        {"ASHARECASHFLOW",
         {"other_cash_recp_ral_oper_act", "stot_cash_inflows_oper_act", "cash_pay_beh_empl",
          "pay_all_typ_tax", "other_cash_pay_ral_oper_act", "stot_cash_outflows_oper_act",
          "net_cash_flows_oper_act", "cash_recp_return_invest", "net_cash_recp_disp_fiolta",
          "stot_cash_inflows_inv_act", "cash_paid_invest", "cash_pay_acq_const_fiolta",
          "other_cash_pay_ral_inv_act", "stot_cash_outflows_inv_act", "net_cash_flows_inv_act",
          "cash_recp_cap_contrib", "cash_recp_borrow", "other_cash_recp_ral_fnc_act",
          "stot_cash_inflows_fnc_act", "cash_prepay_amt_borr", "cash_pay_dist_dpcp_int_exp",
          "other_cash_pay_ral_fnc_act", "stot_cash_outflows_fnc_act", "net_cash_flows_fnc_act",
          "eff_fx_flu_cash", "net_incr_cash_cash_equ", "goods_sale_and_service_render_cash",
          "tax_levy_refund", "goods_and_services_cash_paid", "net_cash_deal_subcompany",
          "cash_from_mino_s_invest_sub", "fix_intan_other_asset_dispo_cash_payment"}},
        {"CAPITALSTRUCTURE", {"total_capital", "circulating_capital", "restrict_circulating_capital"}},
        {"PERSHAREINDEX",
         {"s_fa_ocfps", "s_fa_bps", "s_fa_eps_basic", "s_fa_eps_diluted", "s_fa_undistributedps",
          "s_fa_surpluscapitalps", "adjusted_earnings_per_share", "inc_revenue",
          "inc_gross_profit", "inc_profit_before_tax", "du_profit", "inc_net_profit",
          "adjusted_net_profit", "du_return_on_equity", "sales_gross_profit", "inc_revenue_rate",
          "du_profit_rate", "inc_net_profit_rate", "adjusted_net_profit_rate",
          "inc_total_revenue_annual", "inc_net_profit_to_shareholders_annual",
          "adjusted_profit_to_profit_annual", "equity_roe", "net_roe", "total_roe",
          "gross_profit", "net_profit", "actual_tax_rate", "pre_pay_operate_income",
          "sales_cash_flow", "gear_ratio", "inventory_turnover"}},
    };
    return t;
}

// ------------------------------------------------------------ field cache ----
//
// The `TABLE.col` texts of the tables as built at load, made once with their
// hashes.  A call uses them only while the table's list in `_TABLE_FIELDS` is
// still the very list, holding the very column objects, seen at load; any
// rebinding or change sends it down the general path.

struct Cached {
    PyObject *key;                   // table id text (strong)
    mx::Own list;                    // its column list
    std::vector<PyObject *> columns; // the list's items at load (strong)
    std::vector<PyObject *> fields;  // "TABLE.col" per column (strong)
};

// Kept for the life of the process, like the tables themselves.  A call marks
// the entries it has used in one 64-bit word, so no more are cached.
std::vector<Cached> *cache = nullptr;
constexpr size_t kMaxCached = 64;

bool str_eq(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    Py_hash_t ha = mx::cpython::cached_hash(a);
    Py_hash_t hb = mx::cpython::cached_hash(b);
    if (ha != -1 && hb != -1 && ha != hb) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

bool has_dot(PyObject *s) {
    Py_ssize_t at = PyUnicode_FindChar(s, '.', 0, PyUnicode_GET_LENGTH(s), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// f"{a}.{b}"
PyObject *join_field(PyObject *a, PyObject *b) {
    py::object ta = mx::format(a), tb = mx::format(b);
    if (PyUnicode_IS_ASCII(ta.ptr()) && PyUnicode_IS_ASCII(tb.ptr())) {
        Py_ssize_t na = PyUnicode_GET_LENGTH(ta.ptr()), nb = PyUnicode_GET_LENGTH(tb.ptr());
        PyObject *out = PyUnicode_New(na + 1 + nb, 127);
        if (!out) throw py::error_already_set();
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(out);
        std::memcpy(d, PyUnicode_1BYTE_DATA(ta.ptr()), static_cast<size_t>(na));
        d[na] = '.';
        std::memcpy(d + na + 1, PyUnicode_1BYTE_DATA(tb.ptr()), static_cast<size_t>(nb));
        return out;
    }
    PyObject *out = PyUnicode_FromFormat("%U.%U", ta.ptr(), tb.ptr());
    if (!out) throw py::error_already_set();
    return out;
}

void build_cache(py::dict table_fields) {
    cache = new std::vector<Cached>();
    for (auto item : table_fields) {
        if (cache->size() == kMaxCached) break;  // the rest take the general path
        Cached c;
        c.key = Py_NewRef(item.first.ptr());
        c.list.set(item.second);
        for (py::handle col : py::reinterpret_borrow<py::list>(item.second)) {
            c.columns.push_back(Py_NewRef(col.ptr()));
            PyObject *f = join_field(c.key, col.ptr());
            if (PyObject_Hash(f) == -1) throw py::error_already_set();
            c.fields.push_back(f);
        }
        cache->push_back(std::move(c));
    }
}

// The cache entry that stands for `table` -> `allowed`, or null.
const Cached *cached_for(PyObject *table, PyObject *allowed) {
    if (!cache || !PyUnicode_CheckExact(table) || !PyList_CheckExact(allowed)) return nullptr;
    for (const Cached &c : *cache) {
        if (!c.list.held_by(allowed)) continue;
        if (!str_eq(c.key, table)) continue;
        const Py_ssize_t n = PyList_GET_SIZE(allowed);
        if (static_cast<size_t>(n) != c.columns.size()) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(allowed, i) != c.columns[i]) return nullptr;
        return &c;
    }
    return nullptr;
}

// ------------------------------------------------------------ name cache ----
//
// The folded names of `_ALIAS_TO_TABLE` and `_XTDATA_ONLY` as plain bytes, so a
// dataset name can be matched without making a Python text.  Trusted only while
// the module's globals are the very objects seen at load and the dictionary's
// version says it is unchanged; otherwise the lookups go through the objects.

struct Names {
    mx::Own holders;  // the frozenset
    mx::Own aliases;  // the dictionary
    uint64_t version = 0;
    std::vector<std::string> holder_names;
    std::vector<std::pair<std::string, PyObject *>> alias_names;  // value borrowed from `aliases`
    size_t longest = 0;
};
Names *names = nullptr;

bool ascii_text(PyObject *o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o); }

void build_names(py::handle holders, py::handle aliases) {
    auto n = std::make_unique<Names>();
    for (py::handle h : holders) {
        if (!ascii_text(h.ptr())) return;  // never trusted: the general path serves
        n->holder_names.emplace_back(mx::utf8(h));
        n->longest = std::max(n->longest, n->holder_names.back().size());
    }
    for (auto item : py::reinterpret_borrow<py::dict>(aliases)) {
        if (!ascii_text(item.first.ptr())) return;
        n->alias_names.emplace_back(std::string(mx::utf8(item.first)), item.second.ptr());
        n->longest = std::max(n->longest, n->alias_names.back().first.size());
    }
    n->holders.set(holders);
    n->aliases.set(aliases);
    n->version = mx::cpython::dict_version(aliases.ptr());
    names = n.release();
}

bool names_trusted(PyObject *holders, PyObject *aliases) {
    return names && names->holders.held_by(holders) && names->aliases.held_by(aliases) &&
           mx::cpython::dict_version(aliases) == names->version;
}

// ---------------------------------------------------------- text helpers ----

// key.lower() with every "_" removed
py::object fold_alias(py::handle key) {
    PyObject *k = key.ptr();
    if (PyUnicode_CheckExact(k) && PyUnicode_IS_ASCII(k)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
        const Py_UCS1 *src = PyUnicode_1BYTE_DATA(k);
        Py_ssize_t keep = 0;
        bool change = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (src[i] == '_') change = true;
            else {
                ++keep;
                if (src[i] >= 'A' && src[i] <= 'Z') change = true;
            }
        }
        if (!change) return py::reinterpret_borrow<py::object>(key);
        PyObject *out = PyUnicode_New(keep, 127);
        if (!out) throw py::error_already_set();
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS1 ch = src[i];
            if (ch == '_') continue;
            *d++ = (ch >= 'A' && ch <= 'Z') ? static_cast<Py_UCS1>(ch + ('a' - 'A')) : ch;
        }
        return mx::steal(out);
    }
    return mx::call_method(mx::str_lower(key), id_replace, id_underscore, id_nothing);
}

[[noreturn]] void raise_holders(py::handle name) {
    mx::raise(PyExc_ValueError,
              mx::steal(PyUnicode_FromFormat(
                  "Dataset `%U` is MiniQMT/xtdata-only (holders). Big QMT supports "
                  "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / "
                  "PERSHAREINDEX).",
                  name.ptr())));
}

[[noreturn]] void raise_empty() {
    mx::raise(PyExc_ValueError, py::str("empty dataset / table name"));
}

// --------------------------------------------------------------- functions ----

// Names up to this length are folded on the stack; tables with a longer
// name take the general path.
constexpr size_t kFoldBuffer = 64;

MX_FUNCTION(resolve_table, (name),
            .arg("name", Check::Str, "str")
            .returns("str", Result::Str)
            .doc("Map an alias or native table name to the Big QMT table id.")) {
    py::object key, holders, aliases;

    if (PyUnicode_IS_ASCII(name.ptr())) {  // exactly a str: declared above
        const Py_UCS1 *p = PyUnicode_1BYTE_DATA(name.ptr());
        const Py_ssize_t len = PyUnicode_GET_LENGTH(name.ptr());
        Py_ssize_t lo = 0, hi = len;
        while (lo < hi && mx::ascii_space(p[lo])) ++lo;
        while (hi > lo && mx::ascii_space(p[hi - 1])) --hi;
        if (lo == hi) raise_empty();
        holders = c.global(id_xtdata_only);
        aliases = c.global(id_alias_to_table);
        if (names_trusted(holders.ptr(), aliases.ptr()) && names->longest < kFoldBuffer) {
            char folded[kFoldBuffer];
            size_t n = 0;
            for (Py_ssize_t i = lo; i < hi && n <= names->longest; ++i) {
                Py_UCS1 ch = p[i];
                if (ch == '_') continue;
                folded[n++] = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch);
            }
            if (n <= names->longest) {  // a longer name is in neither table
                std::string_view f(folded, n);
                for (const std::string &h : names->holder_names)
                    if (f == h) raise_holders(name);
                for (const auto &a : names->alias_names)
                    if (f == a.first) return py::reinterpret_borrow<py::object>(a.second);
            }
            key = (lo == 0 && hi == len) ? py::reinterpret_borrow<py::object>(name)
                                         : mx::steal(PyUnicode_Substring(name.ptr(), lo, hi));
        }
    }

    if (!key) {
        key = mx::str_strip(name);
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0) raise_empty();
        py::object lower = fold_alias(key);
        if (!holders) holders = c.global(id_xtdata_only);
        if (mx::contains(holders, lower)) raise_holders(name);
        if (!aliases) aliases = c.global(id_alias_to_table);
        if (PyDict_CheckExact(aliases.ptr())) {
            PyObject *hit = PyDict_GetItemWithError(aliases.ptr(), lower.ptr());
            if (hit) return py::reinterpret_borrow<py::object>(hit);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else if (mx::contains(aliases, lower)) {
            return aliases[lower];
        }
    }

    py::object upper = mx::str_upper(key);
    py::object table_fields = c.global(id_table_fields);
    if (mx::contains(table_fields, upper)) return upper;

    py::object known = mx::steal(PySet_New(aliases.ptr()));
    for (py::handle k : table_fields)
        if (PySet_Add(known.ptr(), k.ptr()) < 0) throw py::error_already_set();
    py::object listed = mx::steal(PySequence_List(known.ptr()));
    if (PyList_Sort(listed.ptr()) < 0) throw py::error_already_set();
    mx::raise(PyExc_ValueError,
              mx::steal(PyUnicode_FromFormat("Unknown QMT financial dataset `%U`. Known: %R",
                                             name.ptr(), listed.ptr())));
}

// A few values inline, the rest on the heap: most calls pass a handful of columns.
template <typename T, size_t N>
class SmallVec {
    T inline_[N];
    std::vector<T> heap_;
    size_t n_ = 0;

public:
    void push_back(T v) {
        if (n_ < N) inline_[n_] = std::move(v);
        else heap_.push_back(std::move(v));
        ++n_;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T &operator[](size_t i) { return i < N ? inline_[i] : heap_[i - N]; }
    const T &operator[](size_t i) const { return i < N ? inline_[i] : heap_[i - N]; }
};

// A new list of the values held, as mx::list_of makes one but without the
// vector: the slots are filled with no call in between, so no Python code
// can see them empty.
py::list list_of(SmallVec<py::object, 8> &&items) {
    py::object out = mx::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return py::reinterpret_steal<py::list>(out.release());
}

MX_FUNCTION(field_list_for_tables, (tables, columns),
            .arg("tables", Check::List, "List[str]")
            .opt("columns", py::none(), Check::OptList, "Optional[List[str]]")
            .returns("List[str]", Result::List)
            .doc("Build ``TABLE.col`` list for one or more Big QMT tables.\n"
                 "``columns`` may be bare column names (applied only to tables that own them)\n"
                 "or already qualified ``TABLE.col`` strings.")) {
    // `tables` exactly a list, `columns` None or exactly a list: declared above
    SmallVec<py::object, 8> qualified, bare;
    if (!columns.is_none()) {
        // as `for entry in columns:` runs it: str() of an entry may change the list
        mx::for_each(columns, [&](const py::object &entry) {
            py::object text = PyUnicode_CheckExact(entry.ptr())
                                  ? entry
                                  : mx::steal(PyObject_Str(entry.ptr()));
            bool dotted;
            if (PyUnicode_CheckExact(text.ptr())) {
                text = mx::str_strip(text);
                if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
                dotted = has_dot(text.ptr());
            } else {
                // a str subclass's own strip may answer anything: test it as Python would
                text = mx::call_method(text, id_strip);
                if (!mx::truth(text)) return;
                dotted = mx::contains(text, id_dot);
            }
            (dotted ? qualified : bare).push_back(std::move(text));
        });
    }

    if (!qualified.empty() && mx::size(tables) == 0 && bare.empty())
        return list_of(std::move(qualified));

    py::object table_fields = c.global(id_table_fields);
    const bool exact_dict = PyDict_CheckExact(table_fields.ptr());

    // Whether `out` can hold a repeat.  Load-time tables have distinct columns and
    // ids without ".", so their fields only repeat when a bare column does (a
    // table seen again adds nothing, below); everything else goes through the
    // general removal of repeats.
    bool may_repeat = !qualified.empty();
    bool bare_exact = true;  // the cached path compares texts itself
    for (size_t i = 0; i < bare.size(); ++i)
        if (!PyUnicode_CheckExact(bare[i].ptr())) bare_exact = false;
    if (!bare.empty()) {
        if (bare.size() > 32 || !bare_exact) may_repeat = true;
        for (size_t i = 0; i < bare.size() && !may_repeat; ++i)
            for (size_t j = 0; j < i; ++j)
                if (str_eq(bare[i].ptr(), bare[j].ptr())) {
                    may_repeat = true;
                    break;
                }
    }
    uint64_t used = 0;  // bit i: cache entry i has given its fields in this call

    std::vector<py::object> out;
    mx::for_each(tables, [&](const py::object &table) {
        py::object allowed;
        if (exact_dict) {
            PyObject *hit = PyDict_GetItemWithError(table_fields.ptr(), table.ptr());
            if (!hit) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;  // an unknown table contributes nothing
            }
            allowed = mx::borrow(hit);
        } else {
            // a new `[]` for each lookup, as `.get(table, [])` makes one
            allowed = mx::call_method(table_fields, id_get, table, py::list());
        }

        const Cached *hit = bare_exact ? cached_for(table.ptr(), allowed.ptr()) : nullptr;
        if (hit) {
            // the same fields again, every one of them a repeat the result drops
            const uint64_t bit = uint64_t{1} << (hit - cache->data());
            if (used & bit) return;
            used |= bit;
            if (bare.empty()) {
                // room for the whole table at once, still growing geometrically
                const size_t need = out.size() + hit->fields.size();
                if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
                for (PyObject *f : hit->fields) out.push_back(mx::borrow(f));
            } else {
                for (size_t b = 0; b < bare.size(); ++b) {
                    for (size_t j = 0; j < hit->columns.size(); ++j) {
                        if (str_eq(hit->columns[j], bare[b].ptr())) {
                            out.push_back(mx::borrow(hit->fields[j]));
                            break;
                        }
                    }
                }
            }
            return;
        }

        may_repeat = true;
        if (bare.empty()) {
            py::object it = mx::steal(PyObject_GetIter(allowed.ptr()));
            while (PyObject *col = PyIter_Next(it.ptr())) {
                py::object keep = py::reinterpret_steal<py::object>(col);
                out.push_back(mx::steal(join_field(table.ptr(), col)));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            for (size_t b = 0; b < bare.size(); ++b)
                if (mx::contains(allowed, bare[b]))
                    out.push_back(mx::steal(join_field(table.ptr(), bare[b].ptr())));
        }
    });
    for (size_t q = 0; q < qualified.size(); ++q) out.push_back(std::move(qualified[q]));

    if (!may_repeat) return mx::list_of(std::move(out));
    py::object seen = mx::steal(PySet_New(nullptr));
    py::list result;
    for (const py::object &f : out) {
        Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
        if (PySet_Add(seen.ptr(), f.ptr()) < 0) throw py::error_already_set();
        if (PySet_GET_SIZE(seen.ptr()) != before && PyList_Append(result.ptr(), f.ptr()) < 0)
            throw py::error_already_set();
    }
    return result;
}

MX_FUNCTION(table_of_field, (field),
            .arg("field", Check::Str, "str")
            .returns("Optional[str]", Result::OptStr)
            .doc("Return table name for a ``TABLE.col`` field, else None.")) {
    PyObject *text = field.ptr();  // exactly a str: declared above
    Py_ssize_t at;
    if (PyUnicode_IS_ASCII(text)) {
        const void *d = PyUnicode_1BYTE_DATA(text);
        const void *dot = std::memchr(d, '.', static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
        if (!dot) return py::none();
        at = static_cast<const char *>(dot) - static_cast<const char *>(d);
    } else {
        at = PyUnicode_FindChar(text, '.', 0, PyUnicode_GET_LENGTH(text), 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) return py::none();
    }
    py::object prefix = mx::steal(PyUnicode_Substring(text, 0, at));
    py::object upper = mx::str_upper(prefix);
    if (mx::contains(c.global(id_table_fields), upper)) return upper;
    return py::none();
}

}  // namespace

MX_MODULE(tabulane,
          "Big QMT financial table / field map for get_datasets.\n"
          "\n"
          "Maps xtdata-style dataset aliases and native Big QMT table names to\n"
          "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.") {
    mx::bind_from(m, "typing", {"Dict", "List", "Optional"});

    py::dict table_fields;
    for (const Table &t : tables()) {
        py::list cols;
        for (const char *col : t.columns) cols.append(py::str(col));
        table_fields[t.id] = cols;
    }
    m.attr("_TABLE_FIELDS") = table_fields;

    py::dict aliases;
    for (auto [alias, id] : std::initializer_list<std::pair<const char *, const char *>>{
             {"balance", "ASHAREBALANCESHEET"},
             {"asharebalancesheet", "ASHAREBALANCESHEET"},
             {"income", "ASHAREINCOME"},
             {"ashareincome", "ASHAREINCOME"},
             {"cashflow", "ASHARECASHFLOW"},
             {"asharecashflow", "ASHARECASHFLOW"},
             {"capital", "CAPITALSTRUCTURE"},
             {"capitalstructure", "CAPITALSTRUCTURE"},
             {"pershareindex", "PERSHAREINDEX"},
             {"pershare", "PERSHAREINDEX"}})
        aliases[alias] = py::str(id);
    m.attr("_ALIAS_TO_TABLE") = aliases;

    m.attr("_XTDATA_ONLY") = mx::steal(PyFrozenSet_New(
        py::make_tuple("holdernum", "top10holder", "top10flowholder").ptr()));

    build_cache(table_fields);
    build_names(m.attr("_XTDATA_ONLY"), aliases);

    mx::define_functions(m);
}
