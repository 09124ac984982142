// The little of the HDF5 C library that recordings need, shared by the
// writer (sinks/hdf5.cpp) and the reader (plot/hdf5_recording.cpp):
// identifiers that close themselves, and scalar attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <hdf5.h>

namespace tamrel::h5 {

// An identifier with the call that closes it; false when the call that made
// it failed.
class Handle {
public:
    Handle(hid_t id, herr_t (*closer)(hid_t)) : handle(id), close(closer) {}
    ~Handle()
    {
        if (handle >= 0)
            close(handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator hid_t() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle >= 0; }

private:
    hid_t handle;
    herr_t (*close)(hid_t);
};

// Before any other call: the library prints its error stack by default, and
// the tool says what failed in its own words instead.
void prepare();
// After a file failed to close (a full disk): the library's clean-up at exit
// would try to close it again and crash, so it is left out.
void abandonCleanUp();

template <class T>
hid_t nativeType()
{
    if constexpr (std::is_same_v<T, double>)
        return H5T_NATIVE_DOUBLE;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return H5T_NATIVE_INT64;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return H5T_NATIVE_UINT64;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return H5T_NATIVE_INT32;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return H5T_NATIVE_UINT32;
    else
        return H5T_NATIVE_UINT8;
}

bool setScalar(hid_t object, const char *name, hid_t type, const void *value);

// Creates a scalar attribute on `object` (a file stands for its root group).
template <class T>
bool setNumber(hid_t object, const char *name, T value)
{
    return setScalar(object, name, nativeType<T>(), &value);
}
// A variable-length UTF-8 string, which h5py reads as str.
bool setText(hid_t object, const char *name, const std::string &value);

// A scalar attribute read back; nullopt when it is missing or not of a kind
// that converts.
std::optional<std::string> text(hid_t object, const char *name);
std::optional<double> number(hid_t object, const char *name);

// "2024-05-01T12:00:00.123456Z" for nanoseconds since the epoch.
std::string isoUtc(std::int64_t ns);

}  // namespace tamrel::h5
