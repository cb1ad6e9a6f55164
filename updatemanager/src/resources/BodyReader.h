#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Velmora::UpdateManager
{
// How the body of an answer ended.
enum class BodyEnd
{
    kComplete, // every byte of it arrived
    kCut,      // it ended or broke off before its end: the rest may be asked for again
    // It broke off although the caller's output already stands at or beyond its end: what
    // the output holds does not fit this body, and asking for the rest cannot mend it.
    kMismatch,
};

// The body of one answer, handed to the caller block by block. Each kind of body knows
// where it ends, and so how it ended.
class BodyReader
{
public:
    virtual ~BodyReader() = default;

    // Whether a byte of the body is left: reads ahead as far as it must to tell, so that
    // the end is noticed before the caller asks for a block that is not there.
    virtual bool HasMore() = 0;
    // The next block of the body, valid until the next call; empty when none is left.
    virtual std::string_view Take() = 0;
    // Offers memory for the next block, which spares the caller a copy: the body receives
    // that block into data, at most size bytes, and Take hands it out from there. A block
    // received already stays where it is, and the blocks after the next one go to the
    // body's own memory unless offered memory again. data must stay valid until the next
    // block is taken.
    virtual void ReceiveNextInto(char* data, std::size_t size) = 0;
    // Once HasMore is false: how the body ended. position is where the caller's output
    // stands in the resource (-1: unknown).
    virtual BodyEnd End(std::int64_t position) const = 0;
};
} // namespace Velmora::UpdateManager
