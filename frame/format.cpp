#include "format.hpp"

#include "error.hpp"

#include <cstring>
#include <string>

namespace qb {

namespace {

// One item character of the format notation.
struct ItemKind {
    char code;
    Group group;
    size_t native_size;
    size_t standard_size;  // 0: no standard size
    size_t alignment;
    const char *name;
};

constexpr ItemKind item_kinds[] = {
    {'?', Group::unsigned_int, 1, 1, 1, "'bool'"},
    {'c', Group::character, 1, 1, 1, "'char'"},
    {'b', Group::signed_int, 1, 1, 1, "'signed char'"},
    {'B', Group::unsigned_int, 1, 1, 1, "'unsigned char'"},
    {'h', Group::signed_int, 2, 2, 2, "'short'"},
    {'H', Group::unsigned_int, 2, 2, 2, "'unsigned short'"},
    {'i', Group::signed_int, 4, 4, 4, "'int'"},
    {'I', Group::unsigned_int, 4, 4, 4, "'unsigned int'"},
    {'l', Group::signed_int, 8, 4, 8, "'long'"},
    {'L', Group::unsigned_int, 8, 4, 8, "'unsigned long'"},
    {'q', Group::signed_int, 8, 8, 8, "'long long'"},
    {'Q', Group::unsigned_int, 8, 8, 8, "'unsigned long long'"},
    {'f', Group::real, 4, 4, 4, "'float'"},
    {'d', Group::real, 8, 8, 8, "'double'"},
    {'g', Group::real, 16, 0, 16, "'long double'"},
    {'s', Group::signed_int, 1, 1, 1, "a string"},
    {'p', Group::signed_int, 1, 1, 1, "a string"},
    {'O', Group::object, 8, 8, 8, "Python object"},
    {'P', Group::pointer, 8, 8, 8, "a pointer"},
};

const ItemKind *find_item_kind(char code) {
    for (const ItemKind &k : item_kinds)
        if (k.code == code) return &k;
    return nullptr;
}

const char *complex_name(char code) {
    switch (code) {
    case 'f': return "'complex float'";
    case 'd': return "'complex double'";
    default: return "'complex long double'";
    }
}

// One element the format must describe: the declared type itself, or a field of a record
// (records nested in records are flattened).
struct Expected {
    const TypeInfo *type;
    const Field *field;      // null for a plain element type
    const TypeInfo *record;  // the record that holds `field`
    size_t offset;           // from the start of the outermost record
};

constexpr int max_expected = 64;

void flatten(const TypeInfo &type, size_t base, Expected *out, int &count) {
    for (const Field &f : type.fields) {
        if (f.type->group == Group::record) {
            flatten(*f.type, base + f.offset, out, count);
            continue;
        }
        if (count == max_expected) raise(PyExc_ValueError, "Record type has too many fields");
        out[count++] = Expected{f.type, &f, &type, base + f.offset};
    }
}

size_t round_up(size_t offset, size_t alignment) {
    return alignment > 1 ? (offset + alignment - 1) / alignment * alignment : offset;
}

// Reading state of one format string.
class FormatMatcher {
public:
    FormatMatcher(const TypeInfo &type, bool readonly) : readonly_(readonly) {
        if (type.group == Group::record) {
            flatten(type, 0, expected_, count_);
        } else {
            expected_[0] = Expected{&type, nullptr, nullptr, 0};
            count_ = 1;
        }
    }

    void run(const char *p) {
        for (;;) {
            char c = *p;
            switch (c) {
            case '\0':
                if (next_ < count_) raise_mismatch(expected_[next_], "end");
                return;
            case ' ':
            case '\r':
            case '\n':
                ++p;
                continue;
            case ':': {
                const char *close = std::strchr(p + 1, ':');
                p = close ? close + 1 : p + std::strlen(p);
                continue;
            }
            case '@':
                aligned_ = true;
                standard_ = false;
                ++p;
                continue;
            case '^':
                aligned_ = false;
                standard_ = false;
                ++p;
                continue;
            case '=':
            case '<':
                aligned_ = false;
                standard_ = true;
                ++p;
                continue;
            case '>':
            case '!':
                raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
            case 'T':
                if (p[1] != '{') raise(PyExc_ValueError, "Buffer acquisition: Expected '{' after 'T'");
                if (depth_ == max_depth) raise(PyExc_ValueError, "Record nesting too deep");
                record_alignment_[depth_++] = 0;
                repeat_ = -1;
                p += 2;
                continue;
            case '}':
                if (depth_ > 0) {
                    size_t alignment = record_alignment_[--depth_];
                    if (aligned_) offset_ = round_up(offset_, alignment);
                }
                ++p;
                continue;
            case 'x':
                offset_ += static_cast<size_t>(repeat_ < 0 ? 1 : repeat_);
                repeat_ = -1;
                ++p;
                continue;
            case '(':
                if (repeat_ >= 0)
                    raise(PyExc_ValueError, "Cannot handle repeated arrays in format string");
                p = read_subarray(p + 1);
                continue;
            default:
                break;
            }
            if (c >= '0' && c <= '9') {
                p = read_count(p);
                continue;
            }
            bool complex = false;
            if (c == 'Z') {
                char after = p[1];
                if (after != 'f' && after != 'd' && after != 'g')
                    raise(PyExc_ValueError, "Unexpected format string character: 'Z'");
                complex = true;
                c = after;
                ++p;
            }
            const ItemKind *kind = find_item_kind(c);
            if (!kind)
                raise_format(PyExc_ValueError,
                             "Does not understand character buffer dtype format string ('%c')", c);
            match_item(*kind, complex);
            ++p;
        }
    }

private:
    const char *read_count(const char *p) {
        long long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p - '0');
            if (n > (1LL << 40)) raise(PyExc_ValueError, "Repeat count in format string too large");
            ++p;
        }
        repeat_ = n;
        return p;
    }

    const char *read_subarray(const char *p) {
        subarray_ndim_ = 0;
        for (;;) {
            while (*p == ' ') ++p;
            if (*p < '0' || *p > '9') {
                if (*p == '\0') raise(PyExc_ValueError, "Unexpected end of format string, expected ')'");
                raise_format(PyExc_ValueError, "Expected a comma in format string, got '%c'", *p);
            }
            long long extent = 0;
            while (*p >= '0' && *p <= '9') {
                extent = extent * 10 + (*p - '0');
                if (extent > (1LL << 40)) raise(PyExc_ValueError, "Sub-array extent too large");
                ++p;
            }
            if (subarray_ndim_ == max_subarray_ndim)
                raise(PyExc_ValueError, "Sub-array has too many dimensions");
            subarray_[subarray_ndim_++] = static_cast<size_t>(extent);
            while (*p == ' ') ++p;
            if (*p == ')') return p + 1;
            if (*p == '\0') raise(PyExc_ValueError, "Unexpected end of format string, expected ')'");
            if (*p != ',')
                raise_format(PyExc_ValueError, "Expected a comma in format string, got '%c'", *p);
            ++p;
        }
    }

    std::string element_name(const TypeInfo &type) const {
        return readonly_ ? std::string("const ") + type.name : std::string(type.name);
    }

    [[noreturn]] void raise_mismatch(const Expected &e, const char *got) const {
        if (e.field)
            raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got %s in '%s.%s'",
                         e.type->name, got, e.record->name, e.field->name);
        std::string name = element_name(*e.type);
        raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     name.c_str(), "'", got);
    }

    static size_t element_count(const Expected &e) {
        size_t n = 1;
        if (e.field)
            for (int d = 0; d < e.field->ndim; ++d) n *= e.field->shape[d];
        return n;
    }

    // Compares one item of the format (with its repeat count) with the next elements.
    void match_item(const ItemKind &kind, bool complex) {
        size_t size = standard_ ? kind.standard_size : kind.native_size;
        if (size == 0) {
            if (kind.code == 'g')
                raise(PyExc_ValueError,
                      "Python does not define a standard format string size for long double ('g')..");
            raise_format(PyExc_ValueError, "Unexpected format string character: '%c'", kind.code);
        }
        Group group = kind.group;
        const char *name = kind.name;
        if (complex) {
            size *= 2;
            group = Group::complex;
            name = complex_name(kind.code);
        }
        for (int d = 0; d < depth_; ++d)
            if (record_alignment_[d] == 0) record_alignment_[d] = kind.alignment;

        bool string = kind.code == 's' || kind.code == 'p';
        long long repeat = repeat_ < 0 ? 1 : repeat_;
        size_t length = 1;
        if (string) {  // "25s" is one string of 25 characters, not 25 items
            length = static_cast<size_t>(repeat);
            repeat = 1;
        }
        int subarray_ndim = subarray_ndim_;
        subarray_ndim_ = -1;
        repeat_ = -1;

        for (long long r = 0; r < repeat; ++r) {
            if (next_ >= count_)
                raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                             "end", "", name);
            const Expected &e = expected_[next_];
            if (aligned_) offset_ = round_up(offset_, kind.alignment);
            bool group_ok = group == e.type->group || group == Group::character ||
                            e.type->group == Group::character;
            if (size != e.type->size || !group_ok) raise_mismatch(e, name);
            if (e.field && offset_ != e.offset)
                raise_format(PyExc_ValueError,
                             "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                             static_cast<Py_ssize_t>(offset_), static_cast<Py_ssize_t>(e.offset));
            int field_ndim = e.field ? e.field->ndim : 0;
            size_t count = element_count(e);
            if (string) {
                if (length != count)
                    raise_format(PyExc_ValueError, "Expected a dimension of size %zu, got %zu",
                                 count, length);
            } else if (subarray_ndim >= 0) {
                for (int d = 0; d < subarray_ndim && d < field_ndim; ++d)
                    if (subarray_[d] != e.field->shape[d])
                        raise_format(PyExc_ValueError, "Expected a dimension of size %zu, got %d",
                                     e.field->shape[d], static_cast<int>(subarray_[d]));
                if (subarray_ndim != field_ndim)
                    raise_format(PyExc_ValueError, "Expected %d dimension(s), got %d", field_ndim,
                                 subarray_ndim);
            } else if (field_ndim > 0) {
                raise_format(PyExc_ValueError, "Expected %d dimensions, got %d", field_ndim, 0);
            }
            offset_ += size * count;
            ++next_;
        }
    }

    static constexpr int max_depth = 16;
    static constexpr int max_subarray_ndim = 8;

    bool readonly_;
    Expected expected_[max_expected];
    int count_ = 0;
    int next_ = 0;
    bool aligned_ = true;    // "@": native sizes and alignment
    bool standard_ = false;  // "=" or "<": standard sizes
    size_t offset_ = 0;
    long long repeat_ = -1;  // -1: no count given
    int subarray_ndim_ = -1;  // -1: no sub-array given
    size_t subarray_[max_subarray_ndim] = {};
    int depth_ = 0;
    size_t record_alignment_[max_depth] = {};
};

}  // namespace

void match_format(const char *format, const TypeInfo &type, bool readonly) {
    FormatMatcher matcher(type, readonly);
    matcher.run(format ? format : "B");
}

}  // namespace qb
