/*
 * Wraps the HDF5 calls that recordings need: library set-up, scalar attributes in both directions,
 * and a UTC time text. prepare has to run before other HDF5 calls, and abandonCleanUp later
 * switches off the exit step it registered, through a shared flag. Failures come back as false or
 * nullopt, and Handle closes identifiers on each return path.
 */
#include "hdf5_file.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace tamrel::h5 {

namespace {

bool abandoned = false;

void cleanUp()
{
    if (!abandoned)
        H5close();
}

}  // namespace

void prepare()
{
    // The static initialiser makes repeated calls harmless: its body runs once. H5dont_atexit
    // comes first because it has no effect once the library has initialised and registered its own
    // exit routine; cleanUp then takes that place.
    static const bool prepared = [] {
        H5dont_atexit();
        std::atexit(cleanUp);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)prepared;
}

void abandonCleanUp()
{
    abandoned = true;
}

bool setScalar(hid_t object, const char *name, hid_t type, const void *value)
{
    Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!space)
        return false;
    // The same type describes the attribute in the file and the value in memory, so `value` must
    // point at one element of it. Creation fails if the name already exists on the object.
    Handle attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return attribute && H5Awrite(attribute, type, value) >= 0;
}

bool setText(hid_t object, const char *name, const std::string &value)
{
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!type || H5Tset_size(type, H5T_VARIABLE) < 0 || H5Tset_cset(type, H5T_CSET_UTF8) < 0)
        return false;
    // For a variable-length string HDF5 expects the address of a char pointer, not the characters
    // themselves, hence &data below.
    const char *data = value.c_str();
    return setScalar(object, name, type, &data);
}

std::optional<std::string> text(hid_t object, const char *name)
{
    if (H5Aexists(object, name) <= 0)
        return std::nullopt;
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    // The -1 makes `stored` false when opening failed, so one test covers both failures.
    Handle stored(attribute ? H5Aget_type(attribute) : -1, H5Tclose);
    if (!stored || H5Tget_class(stored) != H5T_STRING)
        return std::nullopt;
    if (H5Tis_variable_str(stored) > 0) {
        Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
        Handle space(H5Aget_space(attribute), H5Sclose);
        char *data = nullptr;
        // The memory type takes over the stored character set, since the library doesn't convert
        // between ASCII and UTF-8.
        if (!type || !space || H5Tset_size(type, H5T_VARIABLE) < 0 ||
            H5Tset_cset(type, H5Tget_cset(stored)) < 0 || H5Aread(attribute, type, &data) < 0)
            return std::nullopt;
        // Copied before the reclaim below, which frees the buffer that the library allocated for
        // the read.
        std::string value = data ? data : "";
        H5Dvlen_reclaim(type, space, H5P_DEFAULT, &data);
        return value;
    }
    const std::size_t size = H5Tget_size(stored);
    // A fixed-length string may fill its whole size with no terminator; for a size of 5 the sixth
    // byte stays zero and ends the text.
    std::vector<char> data(size + 1, '\0');
    if (H5Aread(attribute, stored, data.data()) < 0)
        return std::nullopt;
    return std::string(data.data());
}

std::optional<double> number(hid_t object, const char *name)
{
    if (H5Aexists(object, name) <= 0)
        return std::nullopt;
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle stored(attribute ? H5Aget_type(attribute) : -1, H5Tclose);
    if (!stored)
        return std::nullopt;
    const H5T_class_t kind = H5Tget_class(stored);
    double value = 0.0;
    if ((kind != H5T_INTEGER && kind != H5T_FLOAT) || H5Aread(attribute, H5T_NATIVE_DOUBLE, &value) < 0)
        return std::nullopt;
    return value;
}

std::string isoUtc(std::int64_t ns)
{
    // Division truncates towards zero, so times before 1970 need the correction: -1 ns gives
    // seconds 0 and rest -1, which become -1 and 999999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(rest / 1000));
    return text;
}

}  // namespace tamrel::h5
