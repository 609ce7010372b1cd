// quorbel.accel.fragmentation: the class Fragmentation, built once per search context, turns
// peptides into tables of theoretical fragment ions (one record per ion, full or minimal).
// This file holds the class and its peptide entry points; fragmentation.hpp says where the
// rest of the module lives.

#include "fragmentation.hpp"

#include "module.hpp"
#include "names.hpp"
#include "numpy_api.hpp"

#include <climits>

namespace fragmentation {

namespace {

using namespace qb;

const Name s_peptide_db{"peptide_db"}, s_unmod_pep_sequence{"unmod_pep_sequence"},
    s_peptide_mass{"peptide_mass"}, s_peptides{"peptides"}, s_modifications{"modifications"};

// ---- the peptide entry points ----

Ref fragment(Fragmentation &self, const Sequence &base_sequence,
             const ModificationsView &modifications, int32_t peptide_length,
             int32_t include_precursor, double peptide_mass) {
    return self.ops->fragment(self, base_sequence, modifications, peptide_length,
                              include_precursor != 0, peptide_mass);
}

// The database of the object's context, looked up afresh at each use.
Ref peptide_db(Fragmentation &self) {
    Ref context = Ref::borrow(self.context);
    return attr(context, s_peptide_db);
}

// peptide_db.<method>(peptide_index), looked up as a method call is (no bound method made)
Ref ask_db(Fragmentation &self, PyObject *method, PyObject *peptide_index) {
    Ref db = peptide_db(self);
    PyObject *args[] = {nullptr, db, peptide_index};  // args[0]: free for the callee's use
    return check(PyObject_VectorcallMethod(method, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// peptide_db.peptides[peptide_index]["modifications"]
Ref modification_array(Fragmentation &self, PyObject *peptide_index) {
    Ref mod_pep = check(PyObject_GetItem(attr(peptide_db(self), s_peptides), peptide_index));
    if (!PyDict_CheckExact(mod_pep.get())) return check(PyObject_GetItem(mod_pep, s_modifications));
    PyObject *found = PyDict_GetItemWithError(mod_pep, s_modifications);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, s_modifications);
        throw Raised{};
    }
    return Ref::borrow(found);
}

// database mass + proton mass, as Python numbers
Ref precursor_mass(Fragmentation &self, PyObject *peptide_index) {
    Ref mass = ask_db(self, s_peptide_mass, peptide_index);
    Ref proton = check(PyFloat_FromDouble(self.proton_mass));
    return check(PyNumber_Add(mass, proton));
}

int length_as_int(Py_ssize_t length) {
    if (length < 0) throw Raised{};
    if (length > INT_MAX) raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int>(length);
}

Ref fragment_peptide(Fragmentation &self, PyObject *peptide_index, bool add_precursor) {
    Ref peptide = ask_db(self, s_unmod_pep_sequence, peptide_index);
    Ref mass = precursor_mass(self, peptide_index);
    Py_ssize_t length = PyObject_Length(peptide);
    if (length < 0) throw Raised{};
    Ref mod_arr = modification_array(self, peptide_index);

    Sequence sequence(peptide);
    auto modifications = bind<ModificationsView>(mod_arr);
    double peptide_mass = to_double(mass);
    return self.ops->_fragment(self, sequence, modifications, length_as_int(length),
                               add_precursor, peptide_mass);
}

Ref fragment_peptide_minimal(Fragmentation &self, PyObject *peptide_index,
                             bool add_precursor) {
    Ref peptide = ask_db(self, s_unmod_pep_sequence, peptide_index);
    Py_ssize_t length = PyObject_Length(peptide);
    if (length < 0) throw Raised{};
    Ref mod_arr = modification_array(self, peptide_index);
    Ref mass = precursor_mass(self, peptide_index);

    Sequence sequence(peptide);
    auto modifications = bind<ModificationsView>(mod_arr);
    double peptide_mass = to_double(mass);
    return self.ops->_fragment_minimal(self, sequence, modifications, length_as_int(length),
                                       add_precursor, peptide_mass);
}

// ---- the class ----

constexpr Function methods[] = {
    {.name = "set_aminoacid_masses",
     .params = {"aa_masses"},
     .doc = "Define the amino acid masses used for fragmentation.\n"
            "\n"
            "Assumes that the amino acids are only defined for chars A-Z and the ASCII code for "
            "the\n"
            "character is the index  into the array.\n"
            "Currently only the entries for indices 65 to 89 are transferred.\n"
            ":param aa_masses: (double[:]) the array with amino acid masses",
     .impl = typed<set_aminoacid_masses>},
    {.name = "fragment",
     .params = {"base_sequence", "modifications", "peptide_length", "include_precursor",
                "peptide_mass"},
     .doc = "Python callable wrapper for _fragment - mainly for testing.\n"
            "\n"
            ":param base_sequence - the unmodified peptide sequence\n"
            ":param modifications - modification indexes in format\n"
            "                    nterm,cterm,res0,res1,res2...\n"
            "                    0 means no modification\n"
            "                    1 first modification defined in the config\n"
            "                    2 second modification defined in the config\n"
            "                    ...\n"
            ":param peptide_length - number of residues in the peptide\n"
            ":param include_precursor - Whether to include the precursor or not\n"
            ":param peptide_mass - singly charged mass of the peptide to be fragmented\n"
            "                      only used for precursor ion generation\n"
            ":return: fragment array",
     .impl = typed<fragment>,
     .returns = "ndarray"},
    {.name = "fragment_peptide",
     .params = {"peptide_index", {"add_precursor", false}},
     .doc = "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
            "This is the python callable wrapper for _fragment\n"
            "\n"
            ":param peptide_index - index into the modified peptide database\n"
            ":param add_precursor - Whether to include the precursor or not\n"
            ":return: fragment array",
     .impl = typed<fragment_peptide>,
     .locals = {"peptide", "peptide_mass", "peptide_length", "mod_pep", "mod_arr"}},
    {.name = "fragment_peptide_minimal",
     .params = {"peptide_index", {"add_precursor", false}},
     .doc = "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
            "This is the python callable wrapper for _fragment_minimal\n"
            "\n"
            ":param peptide_index - index into the modified peptide database\n"
            ":param add_precursor - Whether to include the precursor or not\n"
            ":return: fragment array",
     .impl = typed<fragment_peptide_minimal>,
     .locals = {"peptide", "peptide_mass", "peptide_length", "mod_pep", "mod_arr"}},
};

}  // namespace

const Class fragmentation_class{
    .name = "Fragmentation",
    .instance = instance_of<Fragmentation>,
    .doc = "Provides a compiled fragmentation of peptides.",
    .init = {.name = "__init__",
             .params = {"context"},
             .doc = no_docstring,
             .impl = typed<construct>},
    .methods = methods,
    .state = state_fields,
    .subclassable = true,
};

namespace {

constexpr const Class *classes[] = {&fragmentation_class};

void module_code() {
    import_numpy_as_np();
    set_attr("dtypes", import_from("quorbel", "dtypes"));
    set_attr("const", import_from("quorbel", "const"));
    set_attr("aa_masses", import_from("quorbel.mass", "aa_masses"));
    set_attr("ion_mass", import_from("quorbel.mass", "ion_mass"));
    import_numpy_api();

    add_methods(fragmentation_class);
    install_pickling();
    PyObject *type = reinterpret_cast<PyObject *>(fragmentation_class.type());
    set_attr("exports", check(Py_BuildValue("[O]", type)));
    add_function(unpickle_function);
}

}  // namespace
}  // namespace fragmentation

QUORBEL_MODULE(fragmentation, {
    .numpy = NumpyApi::in_module_code,
    .classes = fragmentation::classes,
    .code = fragmentation::module_code,
})
