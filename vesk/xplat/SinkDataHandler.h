#pragma once

#include "vesk/xplat/FilteredDataHandler.h"

namespace vesk {

class DataSink;

// Passes filtered bytes on to a sink. Lifetime: the sink outlives the handler (both belong to
// the same filtered sink).
class SinkDataHandler : public FilteredDataHandler {
public:
    explicit SinkDataHandler(DataSink& sink) : sink_(sink) {}

    // Nothing for an empty buffer; otherwise the sink's putData. Exceptions of the sink pass on.
    void operator()(const const_buffer& buffer) override;

private:
    DataSink& sink_;
};

}  // namespace vesk
