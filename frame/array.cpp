#include "array.hpp"

#include "error.hpp"
#include "module.hpp"
#include "names.hpp"
#include "numpy_api.hpp"

namespace qb {

namespace {
const Name s_np{"np"};
const Name s_dtype{"dtype"};
}  // namespace

Ref numpy_attr(PyObject *name) { return check(PyObject_GetAttr(global(s_np), name)); }

Ref call_numpy(PyObject *function, std::initializer_list<PyObject *> args, PyObject *dtype) {
    Ref callable = numpy_attr(function);
    constexpr size_t max_args = 4;
    PyObject *stack[max_args + 2];
    size_t n = 0;
    stack[n++] = nullptr;  // lets the callee prepend a bound object without copying
    for (PyObject *a : args) {
        if (n > max_args) raise(PyExc_SystemError, "too many arguments for a NumPy call");
        stack[n++] = a;
    }
    size_t nargs = n - 1;
    PyObject *kwnames = nullptr;
    if (dtype) {
        // ("dtype",), made once: a keyword call must not allocate its names every time.
        static PyObject *dtype_kwnames = nullptr;
        if (!dtype_kwnames) dtype_kwnames = check(PyTuple_Pack(1, s_dtype.get())).release();
        kwnames = dtype_kwnames;
        stack[n++] = dtype;
    }
    return check(PyObject_Vectorcall(callable, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames));
}

void require_ndarray(PyObject *object) {
    PyTypeObject *ndarray = ndarray_type();
    if (ndarray && PyObject_TypeCheck(object, ndarray)) return;
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(object)->tp_name,
                 ndarray ? ndarray->tp_name : "numpy.ndarray");
}

}  // namespace qb
