// The geo value classes: CoordinateMatrix, TimeIndex and PanelIndex (the rows of a geographic table) and
// SplitManifest (what the split functions return). Each holds one record, never changes it, and takes only
// shared borrows.
#pragma once

#include "geo_core/indexes.h"
#include "geo_core/split_manifest.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct CoordinateMatrixObject {
    geo::CoordinateMatrix record;
    static const ClassDef python;
};

struct TimeIndexObject {
    geo::TimeIndex record;
    static const ClassDef python;
};

struct PanelIndexObject {
    geo::PanelIndex record;
    static const ClassDef python;
};

// The hash is a four-lane FNV-1a over the JSON text behind a "sha256:" prefix: a consistency check that
// tells manifests apart, not integrity protection against deliberate change.
struct SplitManifestObject {
    geo::SplitManifest record;
    static const ClassDef python;
};

} // namespace zandrel::py
