// The start of every installer archive's structure: the folder view and the
// file properties the boot reads. The builder goes on with its own file
// properties (builder/kit.h); tools that write plain archives close both
// views at this point. Left open, so that neither repeats these names.
#pragma once

namespace builder {

constexpr const char kArchiveStructureStart[] = "dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B";

}  // namespace builder
