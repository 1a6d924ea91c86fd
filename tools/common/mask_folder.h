// mask_folder.h - a folder of masks as --mask-dir writes it and a folder
// input reads it: the masks, and their times in one file beside them.
#ifndef PELMORA_TOOLS_MASK_FOLDER_H
#define PELMORA_TOOLS_MASK_FOLDER_H

namespace pelmora_tool {

// One time in nanoseconds per mask, a line each, in the masks' order.
inline constexpr const char* kTimestampsFile = "timestamps.txt";

} // namespace pelmora_tool

#endif
