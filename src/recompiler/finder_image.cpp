// The finder's view of its code image: mapping guest addresses through the code copies,
// checked reads, and the configuration lists. Mapped addresses and every base + size test are
// computed in 64 bits: a copy whose source lies near 2^32, or an image whose end passes 2^32,
// must make addresses unreadable rather than wrap them back into the image.
#include "recompiler/function_finder.h"

#include "common/bytes.h"

namespace vantle {

FunctionFinder::FunctionFinder(const u8* image, u64 image_size, u32 image_base)
    : data(image), size(image_size), base(image_base) {}

std::optional<u64> FunctionFinder::mapped_offset(u32 addr) const {
    u64 mapped = addr;
    for (const CodeCopy& copy : code_copies) {
        if (copy.dest <= addr && addr - copy.dest < copy.size) {
            mapped = static_cast<u64>(copy.source) + (addr - copy.dest);
            break;
        }
    }
    if (mapped < base) return std::nullopt;
    return mapped - base;
}

bool FunctionFinder::map_addr_to_source(u32 addr, u32& out) const {
    const std::optional<u64> offset = mapped_offset(addr);
    if (!offset || *offset >= size) return false;
    // Below the image end, and the image lies below 2^32 there, so the sum fits.
    const u64 mapped = *offset + base;
    if (mapped > 0xFFFF'FFFFu) return false;
    out = static_cast<u32>(mapped);
    return true;
}

bool FunctionFinder::can_read_image(u64 image_addr, u32 count) const {
    if (image_addr < base) return false;
    const u64 offset = image_addr - base;
    return offset + count <= size && image_addr + count <= (u64{1} << 32);
}

u32 FunctionFinder::read_image(u64 image_addr, u32 count) const {
    if (!can_read_image(image_addr, count)) return 0;
    return load_le(data + (image_addr - base), count);
}

bool FunctionFinder::can_read_at(u32 addr, u32 count) const {
    const std::optional<u64> offset = mapped_offset(addr);
    return offset && can_read_image(*offset + base, count);
}

u8 FunctionFinder::read_u8(u32 addr) const {
    const std::optional<u64> offset = mapped_offset(addr);
    return offset ? static_cast<u8>(read_image(*offset + base, 1)) : 0;
}

u16 FunctionFinder::read_u16(u32 addr) const {
    const std::optional<u64> offset = mapped_offset(addr);
    return offset ? static_cast<u16>(read_image(*offset + base, 2)) : 0;
}

u32 FunctionFinder::read_u32(u32 addr) const {
    const std::optional<u64> offset = mapped_offset(addr);
    return offset ? read_image(*offset + base, 4) : 0;
}

u32 FunctionFinder::read_u32_public(u32 addr) const { return read_u32(addr); }

namespace {

constexpr u32 kWideRangePages = 64;

bool range_contains(const DataRange& range, u32 addr) { return range.start <= addr && addr < range.end; }

}  // namespace

const std::vector<FunctionFinder::PagedRange>* FunctionFinder::ranges_on_page(u32 page) const {
    const u32 first_page = base >> kRangePageShift;
    if (page >= first_page && page - first_page < image_range_pages_.size()) return &image_range_pages_[page - first_page];
    const auto it = other_range_pages_.find(page);
    return it == other_range_pages_.end() ? nullptr : &it->second;
}

// The first range in insertion order that contains the address.
const DataRange* FunctionFinder::find_data_range(u32 addr) const {
    if (data_ranges.empty()) return nullptr;
    size_t best = data_ranges.size();
    if (const std::vector<PagedRange>* page = ranges_on_page(addr >> kRangePageShift)) {
        for (const PagedRange& range : *page) {
            if (range.start <= addr && addr < range.end) {
                best = range.index;
                break;
            }
        }
    }
    for (u32 index : wide_ranges_) {
        if (index >= best) break;
        if (range_contains(data_ranges[index], addr)) {
            best = index;
            break;
        }
    }
    for (size_t index = ranges_indexed_; index < best && index < data_ranges.size(); ++index) {
        if (range_contains(data_ranges[index], addr)) {
            best = index;
            break;
        }
    }
    return best < data_ranges.size() ? &data_ranges[best] : nullptr;
}

void FunctionFinder::add_data_range(u32 start, u32 end, std::string_view name) {
    data_ranges.push_back(DataRange{start, end, std::string(name)});
    // Ranges appended directly to the list are indexed here, in order, before this one.
    while (ranges_indexed_ < data_ranges.size()) index_data_range(static_cast<u32>(ranges_indexed_++));
}

void FunctionFinder::index_data_range(u32 index) {
    const DataRange& range = data_ranges[index];
    if (range.end <= range.start) return;  // contains nothing
    const u32 first = range.start >> kRangePageShift;
    const u32 last = (range.end - 1) >> kRangePageShift;
    if (last - first >= kWideRangePages) {
        wide_ranges_.push_back(index);
        return;
    }
    if (image_range_pages_.empty() && size > 0) {
        const u64 image_pages = ((u64{base} + size - 1) >> kRangePageShift) - (base >> kRangePageShift) + 1;
        image_range_pages_.resize(static_cast<size_t>(image_pages));
    }
    const u32 image_first = base >> kRangePageShift;
    for (u64 page = first; page <= last; ++page) {
        const u32 p = static_cast<u32>(page);
        if (p >= image_first && p - image_first < image_range_pages_.size()) {
            image_range_pages_[p - image_first].push_back(PagedRange{range.start, range.end, index});
        } else {
            other_range_pages_[p].push_back(PagedRange{range.start, range.end, index});
        }
    }
}

void FunctionFinder::add_code_copy(u32 dest, u32 source, u32 copy_size, std::string_view name) {
    code_copies.push_back(CodeCopy{dest, source, copy_size, std::string(name)});
}

void FunctionFinder::add_thumb_relative_table(u32 table_base, u32 entry_size, u32 count, u32 pc_value) {
    thumb_relative_tables.push_back(ThumbRelativeTable{table_base, entry_size, count, pc_value});
    // The table's bytes must never be walked as code.
    add_data_range(table_base, table_base + entry_size * count, "Thumb relative jump_table");
}

void FunctionFinder::add_exclude(u32 addr, std::string_view reason) {
    excludes.insert(addr);
    exclude_reasons[addr] = std::string(reason);
}

void FunctionFinder::record_collision(u32 addr, u32 function_start, std::string_view function_name,
                                      std::string_view kind) {
    if (collision_probe) {
        collision_hit = true;
        return;
    }
    DataRangeCollision hit;
    hit.addr = addr;
    hit.function_start = function_start;
    hit.function_name = std::string(function_name);
    hit.kind = std::string(kind);
    if (const DataRange* range = find_data_range(addr)) {
        hit.range_start = range->start;
        hit.range_end = range->end;
        hit.range_name = range->name;
    }
    collisions.push_back(std::move(hit));
}

bool FunctionFinder::add_callback_seed(u32 addr, CpuMode mode) {
    if (!callback_keys.insert(code_key(addr, mode)).second) return false;
    callback_seeds.push_back(speculative_seed(addr, mode));
    ++stats.callback_seeds;
    return true;
}

}  // namespace vantle
