#include "rotation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace tamrel::cli {
namespace {

// A file by size is written in slices this long, so that it closes near
// its size whatever the block.
constexpr std::size_t kSizeSlice = 64;

}  // namespace

std::string numberedPath(const std::string &path, std::uint64_t number)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    // A leading dot is part of the name (".run" has no extension).
    if (dot == std::string::npos || dot <= nameAt)
        dot = path.size();
    char digits[32];
    std::snprintf(digits, sizeof digits, "-%04llu", static_cast<unsigned long long>(number));
    return path.substr(0, dot) + digits + path.substr(dot);
}

RotatingSink::RotatingSink(std::string outputPath, const RotationPlan &rotationPlan, Factory makeFile)
    : output(std::move(outputPath)), plan(rotationPlan), factory(std::move(makeFile))
{
}

bool RotatingSink::createFirst()
{
    number = 1;
    currentPath = numberedPath(output, number);
    int error = 0;
    current = factory(currentPath, error);
    if (!current) {
        failedPath = currentPath;
        lastError = error;
        return false;
    }
    return true;
}

const std::string &RotatingSink::name() const
{
    return failedPath.empty() ? currentPath : failedPath;
}

bool RotatingSink::begin(const RunInfo &info)
{
    run = info;
    if (!current->begin(run)) {
        lastError = current->error();
        return false;
    }
    return true;
}

bool RotatingSink::full() const
{
    if (plan.samplesPerFile && inFile >= *plan.samplesPerFile)
        return true;
    return plan.bytesPerFile && inFile > 0 && current->bytesWritten() >= *plan.bytesPerFile;
}

bool RotatingSink::write(std::span<const TamrelDaqSample> block)
{
    // A file closes when the next sample arrives: a run that ends at a
    // boundary leaves no empty file behind.
    while (!block.empty()) {
        if (full() && !rotate())
            return false;
        std::size_t n = block.size();
        if (plan.samplesPerFile)
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *plan.samplesPerFile - inFile));
        if (plan.bytesPerFile)
            n = std::min(n, kSizeSlice);
        if (!current->write(block.first(n))) {
            lastError = current->error();
            return false;
        }
        inFile += n;
        block = block.subspan(n);
    }
    return true;
}

bool RotatingSink::rotate()
{
    // The next file is made first: when it cannot be, the full one still
    // closes whole, and the run ends there.
    const std::string nextPath = numberedPath(output, number + 1);
    int error = 0;
    std::unique_ptr<Sink> next = factory(nextPath, error);
    RunEnd boundary;
    boundary.continues = true;
    if (!current->end(boundary)) {
        lastError = current->error();
        return false;
    }
    current.reset();
    closed(currentPath);
    closedSamples += std::exchange(inFile, 0);
    if (!next) {
        failedPath = nextPath;
        lastError = error;
        return false;
    }
    current = std::move(next);
    currentPath = nextPath;
    ++number;
    if (!current->begin(run)) {
        lastError = current->error();
        return false;
    }
    return true;
}

void RotatingSink::closed(const std::string &path)
{
    kept.push_back(path);
    while (plan.keep && kept.size() > *plan.keep) {
        ::unlink(kept.front().c_str());
        kept.pop_front();
    }
}

void RotatingSink::outage(const Outage &o)
{
    if (current)
        current->outage(o);
}

void RotatingSink::clockStep(const ClockStep &step)
{
    if (current)
        current->clockStep(step);
}

bool RotatingSink::end(const RunEnd &end)
{
    if (!current)
        return failedPath.empty();
    if (!current->end(end)) {
        lastError = current->error();
        return false;
    }
    current.reset();
    closed(currentPath);
    return true;
}

bool RotatingSink::salvage(const RunEnd &end, std::uint64_t &samples)
{
    // The files closed before are complete; the open one ends where it can.
    samples = 0;
    if (!current || !current->salvage(end, samples)) {
        current.reset();
        return false;
    }
    current.reset();
    closed(currentPath);
    return true;
}

void RotatingSink::discard() noexcept
{
    if (current)
        current->discard();
    current.reset();
}

std::uint64_t RotatingSink::bytesWritten() const
{
    return current ? current->bytesWritten() : 0;
}

}  // namespace tamrel::cli
