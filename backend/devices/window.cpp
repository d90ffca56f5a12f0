// Scan settings and frame parameters derived from the option values.
#include "backend/devices/window.h"

#include <string.h>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/front_end.h"
#include "backend/devices/option_lists.h"

namespace {

constexpr SANE_Word kFlatbedDpis[] = {6, 75, 150, 200, 300, 600, 1200};
constexpr SANE_Word kFeederDpis[] = {5, 75, 150, 200, 300, 600};
constexpr SANE_Word kFeederDuplexDpis[] = {4, 75, 150, 200, 300};

DocumentSource document_source(const ScanDevice *dev) {
  switch (string_list_position(get_source_list(dev->source_cap), dev->val[OPT_SOURCE].s)) {
    case 1: return kDocFeeder;
    case 2: return kDocFeederDuplex;
    default: return kDocFlatbed;
  }
}

// The resolution is brought down to the next step the scanner supports.
int32_t supported_resolution(SANE_Word requested, bool feeder) {
  if (requested >= 1200) return feeder ? 600 : 1200;
  if (requested >= 600) return 600;
  if (requested >= 300) return 300;
  if (requested >= 200) return 200;
  if (requested >= 150) return 150;
  return 75;
}

void clamp(SANE_Word &value, const SANE_Range &range) {
  if (value < range.min) value = range.min;
  if (value > range.max) value = range.max;
}

void order(SANE_Word &low, SANE_Word &high) {
  if (high < low) {
    const SANE_Word kept = low;
    low = high;
    high = kept;
  }
}

int entry_count(const SANE_String_Const *list) {
  int count = 0;
  while (list[count] != nullptr) ++count;
  return count;
}

// Millimetres (SANE_Fixed) to hundredths of an inch, cut toward zero.
int32_t to_hundredths(double millimetres) { return static_cast<int32_t>(millimetres / 25.4 * 100); }

}  // namespace

extern "C" {

void fix_window(ScanDevice *dev) {
  DBG(3, "%s: dev->val[OPT_SOURCE].s = %s\n", __func__, dev->val[OPT_SOURCE].s);
  DBG(3, "%s: dev->val[OPT_SOURCE].s = %s", __func__, dev->val[OPT_SOURCE].s);

  const DocumentSource source = document_source(dev);
  dev->doc_source = (dev->doc_source & ~kDocSourceMask) | source;
  const bool feeder = source != kDocFlatbed;

  memset(dev->dpi_list, 0, sizeof dev->dpi_list);
  if (source == kDocFeederDuplex)
    memcpy(dev->dpi_list, kFeederDuplexDpis, sizeof kFeederDuplexDpis);
  else if (source == kDocFeeder)
    memcpy(dev->dpi_list, kFeederDpis, sizeof kFeederDpis);
  else
    memcpy(dev->dpi_list, kFlatbedDpis, sizeof kFlatbedDpis);
  dev->opt[OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  dev->opt[OPT_RESOLUTION].constraint.word_list = dev->dpi_list;

  const SANE_String_Const *papers = get_paper_list(source);
  if (g_front_end == FRONT_END_XSANE) {
    dev->opt[OPT_GEOMETRY].constraint.string_list = papers;
    dev->opt[OPT_GEOMETRY].size = string_list_size(papers);
    const int position = string_list_position(papers, dev->val[OPT_GEOMETRY].s);
    dev->paper_index = position < 0 ? 0 : position;
    for (int corner = OPT_TL_X; corner <= OPT_BR_Y; ++corner)
      dev->opt[corner].cap = SANE_CAP_INACTIVE;
  }

  SANE_Word &tl_x = dev->val[OPT_TL_X].w;
  SANE_Word &tl_y = dev->val[OPT_TL_Y].w;
  SANE_Word &br_x = dev->val[OPT_BR_X].w;
  SANE_Word &br_y = dev->val[OPT_BR_Y].w;
  DBG(4, "br-x=%f br-y=%f\n", SANE_UNFIX(br_x), SANE_UNFIX(br_y));

  // Both paper lists have the same length; the guard only keeps a stray index inside the list.
  const int index =
      (dev->paper_index >= 0 && dev->paper_index < entry_count(papers)) ? dev->paper_index : 0;
  const SANE_String_Const paper = papers[index];
  DBG(4, "*************************geo=%s\n", paper);
  SANE_Fixed paper_x, paper_y;
  if ((g_front_end == FRONT_END_XSANE || g_front_end == FRONT_END_EFILEAPP) &&
      get_paper_size(paper, &paper_x, &paper_y)) {
    tl_x = 0;
    tl_y = 0;
    br_x = paper_x;
    br_y = paper_y;
  }
  DBG(4, "br-x=%f br-y=%f\n", SANE_UNFIX(br_x), SANE_UNFIX(br_y));

  DBG(4, "dev->val[OPT_RESOLUTION].w=%d\n", dev->val[OPT_RESOLUTION].w);
  dev->resolution = supported_resolution(dev->val[OPT_RESOLUTION].w, feeder);
  dev->threshold = dev->val[OPT_THRESHOLD].w;

  // The mode's position in the mode list gives the composition; a mode not in it, lineart.
  const int mode = string_list_position(get_mode_list(), dev->val[OPT_MODE].s);
  dev->composition = mode < 0 ? int32_t{kLineartComposition} : mode + 1;
  if (dev->composition == kLineartComposition)
    dev->opt[OPT_THRESHOLD].cap &= ~SANE_CAP_INACTIVE;
  else
    dev->opt[OPT_THRESHOLD].cap |= SANE_CAP_INACTIVE;

  dev->y_range.max = feeder ? SANE_FIX(356) : SANE_FIX(297);

  clamp(tl_x, dev->x_range);
  clamp(br_x, dev->x_range);
  clamp(tl_y, dev->y_range);
  clamp(br_y, dev->y_range);
  order(tl_x, br_x);
  order(tl_y, br_y);

  dev->win_off_x = to_hundredths(SANE_UNFIX(tl_x));
  dev->win_off_y = to_hundredths(SANE_UNFIX(tl_y));
  dev->win_width = to_hundredths(SANE_UNFIX(br_x) - SANE_UNFIX(tl_x));
  dev->win_len = to_hundredths(SANE_UNFIX(br_y) - SANE_UNFIX(tl_y));
}

void set_parameters(ScanDevice *dev) {
  DBG(4, "win_width %d, win_len %d\n", dev->win_width, dev->win_len);
  SANE_Parameters &para = dev->para;
  para.pixels_per_line = dev->win_width * dev->resolution / 100;
  para.lines = dev->win_len * dev->resolution / 100;
  para.last_frame = SANE_TRUE;
  switch (dev->composition) {
    case kLineartComposition:
      para.format = SANE_FRAME_GRAY;
      para.depth = 1;
      para.bytes_per_line = (para.pixels_per_line + 7) / 8;
      break;
    case kGrayComposition:
      para.format = SANE_FRAME_GRAY;
      para.depth = 8;
      para.bytes_per_line = para.pixels_per_line;
      break;
    default:
      para.format = SANE_FRAME_RGB;
      para.depth = 8;
      para.bytes_per_line = 3 * para.pixels_per_line;
      break;
  }
}

}  // extern "C"
