// The option table of a device and the option calls of the SANE API.
#include "backend/devices/options.h"

#include <string.h>
#include <strings.h>

#include "backend/core/api.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/front_end.h"
#include "backend/devices/option_lists.h"
#include "backend/devices/window.h"

namespace {

constexpr SANE_Int kCapSelectDetect = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

SANE_Word first_word(const void *value) {
  SANE_Word word;
  memcpy(&word, value, sizeof word);
  return word;
}

// The first 32 bits of a front end's value for the debug line; a text may be shorter than that.
SANE_Word logged_word(const SANE_Option_Descriptor &opt, const void *value) {
  if (value == nullptr) return 0;
  if (opt.type != SANE_TYPE_STRING) return first_word(value);
  unsigned char bytes[sizeof(SANE_Word)] = {};
  const auto *text = static_cast<const unsigned char *>(value);
  for (size_t i = 0; i < sizeof bytes && text[i] != 0; ++i) bytes[i] = text[i];
  return first_word(bytes);
}

// The first 32 bits of an option value, whichever member it holds.
SANE_Word value_bits(const OptionValue &value) { return first_word(&value); }

bool same_descriptor(const SANE_Option_Descriptor &a, const SANE_Option_Descriptor &b) {
  return a.name == b.name && a.title == b.title && a.desc == b.desc && a.type == b.type &&
         a.unit == b.unit && a.size == b.size && a.cap == b.cap &&
         a.constraint_type == b.constraint_type &&
         memcmp(&a.constraint, &b.constraint, sizeof a.constraint) == 0;
}

bool same_parameters(const SANE_Parameters &a, const SANE_Parameters &b) {
  return a.format == b.format && a.last_frame == b.last_frame &&
         a.bytes_per_line == b.bytes_per_line && a.pixels_per_line == b.pixels_per_line &&
         a.lines == b.lines && a.depth == b.depth;
}

void set_text(SANE_Option_Descriptor &opt, const char *name, const char *title, const char *desc) {
  opt.name = name;
  opt.title = title;
  opt.desc = desc;
}

// A text option whose value is one entry of the list.
void set_string_list(SANE_Option_Descriptor &opt, const SANE_String_Const *list) {
  opt.type = SANE_TYPE_STRING;
  opt.size = string_list_size(list);
  opt.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  opt.constraint.string_list = list;
}

}  // namespace

void init_options(ScanDevice *dev) {
  const bool zh = g_is_lang_zh;
  SANE_Option_Descriptor *opt = dev->opt;
  for (int i = 0; i < NUM_OPTIONS; ++i) {
    opt[i] = SANE_Option_Descriptor{};
    opt[i].type = SANE_TYPE_FIXED;
    opt[i].size = sizeof(SANE_Word);
    opt[i].cap = kCapSelectDetect;
    dev->val[i].w = 0;
  }

  set_text(opt[OPT_NUM_OPTS], "", "Number of options",
           "Read-only option that specifies how many options a specific devices supports.");
  opt[OPT_NUM_OPTS].type = SANE_TYPE_INT;
  opt[OPT_NUM_OPTS].cap = SANE_CAP_SOFT_DETECT;
  dev->val[OPT_NUM_OPTS].w = NUM_OPTIONS;

  set_text(opt[OPT_STANDARD_GROUP], "standard", zh ? "图像设置" : "Standard",
           "Source, mode and resolution options");
  opt[OPT_STANDARD_GROUP].type = SANE_TYPE_GROUP;
  opt[OPT_STANDARD_GROUP].cap = 0;

  set_text(opt[OPT_PREVIEW], "preview", "Preview", "Request a preview-quality scan.");
  opt[OPT_PREVIEW].type = SANE_TYPE_BOOL;
  dev->val[OPT_PREVIEW].w = SANE_FALSE;

  set_text(opt[OPT_RESOLUTION], "resolution", "Scan resolution",
           zh ? "以每英寸点数表示的扫描作业的分辨率" : "Sets the resolution of the scanned image.");
  opt[OPT_RESOLUTION].type = SANE_TYPE_INT;
  opt[OPT_RESOLUTION].unit = SANE_UNIT_DPI;
  opt[OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  opt[OPT_RESOLUTION].constraint.word_list = dev->dpi_list;
  dev->val[OPT_RESOLUTION].w = 300;

  const SANE_String_Const *modes = get_mode_list();
  set_text(opt[OPT_MODE], "mode", "Scan mode",
           zh ? "扫描作业的深度" : "Selects the scan mode (e.g., lineart, monochrome, or color).");
  set_string_list(opt[OPT_MODE], modes);
  dev->val[OPT_MODE].s = string_match(modes, modes[2]);

  set_text(opt[OPT_THRESHOLD], "threshold", zh ? "阈值:" : "Threshold",
           zh ? "黑白分界值" : "Select minimum-brightness to get a white point");
  opt[OPT_THRESHOLD].type = SANE_TYPE_INT;
  opt[OPT_THRESHOLD].constraint_type = SANE_CONSTRAINT_RANGE;
  opt[OPT_THRESHOLD].constraint.range = &threshold_range;
  dev->val[OPT_THRESHOLD].w = 180;

  const SANE_String_Const *sources = get_source_list(dev->source_cap);
  const bool zh_source = zh && g_front_end == FRONT_END_XSANE;
  set_text(
      opt[OPT_SOURCE], "source", "Scan source",
      zh_source ? "要扫描的文档的来源" : "Selects the scan source (such as a document-feeder).");
  set_string_list(opt[OPT_SOURCE], sources);
  // "Flatbed" for every front end and language, even where the list names the flatbed otherwise.
  dev->val[OPT_SOURCE].s = "Flatbed";

  set_text(opt[OPT_GEOMETRY], "geometry", zh ? "原始大小:" : "Geometry",
           zh ? "要扫描的区域大小" : "Scan area and media size options");
  set_string_list(opt[OPT_GEOMETRY], get_paper_list(kDocFlatbed));
  dev->val[OPT_GEOMETRY].s = "A4";

  struct Corner {
    int index;
    const char *name, *title, *desc;
    const SANE_Range *range;
    SANE_Fixed value;
  };
  const Corner corners[] = {
      {OPT_TL_X, "tl-x", "Top-left x", "Top-left x position of scan area.", &dev->x_range, 0},
      {OPT_TL_Y, "tl-y", "Top-left y", "Top-left y position of scan area.", &dev->y_range, 0},
      {OPT_BR_X, "br-x", "Bottom-right x", "Bottom-right x position of scan area.", &dev->x_range,
       SANE_FIX(216)},
      {OPT_BR_Y, "br-y", "Bottom-right y", "Bottom-right y position of scan area.", &dev->y_range,
       SANE_FIX(297)},
  };
  for (const Corner &corner : corners) {
    SANE_Option_Descriptor &o = opt[corner.index];
    set_text(o, corner.name, corner.title, corner.desc);
    o.type = SANE_TYPE_FIXED;
    o.unit = SANE_UNIT_MM;
    o.constraint_type = SANE_CONSTRAINT_RANGE;
    o.constraint.range = corner.range;
    dev->val[corner.index].w = corner.value;
  }

  dev->x_range = {0, SANE_FIX(216), SANE_FIX(1)};
  dev->y_range = {0, SANE_FIX(297), SANE_FIX(1)};
}

extern "C" {

const SANE_Option_Descriptor *sane_xelu_printer_get_option_descriptor(SANE_Handle handle,
                                                                      SANE_Int option) {
  DBG(3, "%s: %p, %d\n", __func__, handle, option);
  if (handle == nullptr || option < 0 || option >= NUM_OPTIONS) return nullptr;
  return &static_cast<ScanDevice *>(handle)->opt[option];
}

SANE_Status sane_xelu_printer_control_option(SANE_Handle handle, SANE_Int option,
                                             SANE_Action action, void *value, SANE_Int *info) {
  if (option < 0 || option >= NUM_OPTIONS) return SANE_STATUS_INVAL;
  auto *dev = static_cast<ScanDevice *>(handle);
  if (dev == nullptr) return SANE_STATUS_INVAL;
  SANE_Option_Descriptor &opt = dev->opt[option];

  DBG(3, "%s: %p, %s, <%d>, %p, %p\n", __func__, handle, opt.name, action, value,
      static_cast<void *>(info));
  if (action == SANE_ACTION_SET_VALUE && value != nullptr) {
    if (option == OPT_BR_X || option == OPT_BR_Y)
      DBG(3, "%s: %s=%f\n", __func__, opt.name, SANE_UNFIX(first_word(value)));
    else if (option == OPT_RESOLUTION)
      DBG(3, "%s: %s=%d\n", __func__, opt.name, first_word(value));
  }
  if (info != nullptr) *info = 0;

  // A get or set needs the front end's buffer; without one nothing can be read or written.
  if ((action == SANE_ACTION_GET_VALUE || action == SANE_ACTION_SET_VALUE) && value == nullptr)
    return SANE_STATUS_INVAL;

  if (action == SANE_ACTION_GET_VALUE) {
    if (opt.type == SANE_TYPE_STRING) {
      if (opt.size > 0) {
        const char *text = dev->val[option].s != nullptr ? dev->val[option].s : "";
        const size_t length = strnlen(text, static_cast<size_t>(opt.size) - 1);
        memcpy(value, text, length);
        static_cast<char *>(value)[length] = '\0';
      }
    } else {
      memcpy(value, &dev->val[option].w, sizeof(SANE_Word));
    }
  } else if (action == SANE_ACTION_SET_VALUE) {
    const SANE_Parameters para_before = dev->para;
    SANE_Int flags = 0;
    if (opt.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
      const auto *text = static_cast<const char *>(value);
      const SANE_String_Const entry = string_match(opt.constraint.string_list, text);
      if (entry == nullptr || strcasecmp(entry, text) != 0) flags |= SANE_INFO_INEXACT;
      if (entry != nullptr) dev->val[option].s = entry;
    } else {
      dev->val[option].w = first_word(value);
    }

    SANE_Option_Descriptor opt_before[NUM_OPTIONS];
    OptionValue val_before[NUM_OPTIONS];
    memcpy(opt_before, dev->opt, sizeof opt_before);
    memcpy(val_before, dev->val, sizeof val_before);

    fix_window(dev);
    set_parameters(dev);

    if (!same_parameters(para_before, dev->para)) flags |= SANE_INFO_RELOAD_PARAMS;
    for (int i = 0; i < NUM_OPTIONS; ++i) {
      if (!same_descriptor(opt_before[i], dev->opt[i])) flags |= SANE_INFO_RELOAD_OPTIONS;
      if (value_bits(val_before[i]) != value_bits(dev->val[i]))
        flags |= (i == option) ? SANE_INFO_INEXACT : SANE_INFO_RELOAD_OPTIONS;
    }
    if (option == OPT_MODE) flags |= SANE_INFO_RELOAD_OPTIONS;
    if (info != nullptr) *info = flags;
  }
  // SANE_ACTION_SET_AUTO and unknown actions change nothing.

  DBG(4, "%s: %d, <%d> => %08x, %x\n", __func__, option, action,
      static_cast<unsigned>(logged_word(opt, value)),
      info != nullptr ? static_cast<unsigned>(*info) : 0u);
  return SANE_STATUS_GOOD;
}

SANE_Status sane_xelu_printer_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  DBG(3, "%s: %p, %p\n", __func__, handle, static_cast<void *>(params));
  if (params == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
  const auto *dev = static_cast<const ScanDevice *>(handle);
  *params = dev->para;
  DBG(3,
      "%s: para.format=%d, para.last_frame=%d, para.pixels_per_line=%d, para.bytes_per_line=%d, "
      "para.lines=%d, para.depth=%d.\n",
      __func__, params->format, params->last_frame, params->pixels_per_line, params->bytes_per_line,
      params->lines, params->depth);
  return SANE_STATUS_GOOD;
}

}  // extern "C"
