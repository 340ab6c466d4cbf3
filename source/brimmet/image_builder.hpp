#pragma once

#include "hex_reader.hpp"

#include <ostream>

// Turns the addressed bytes of a hex_reader into a loader image.
class image_builder
{
public:
    virtual ~image_builder() = default;

    virtual void convert(hex_reader& reader, std::ostream& out) = 0;
};
