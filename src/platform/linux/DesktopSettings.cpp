/*
 * Looks up one key of an installed GSettings schema and returns its value if it is a string.
 */
#include "platform/linux/DesktopSettings.h"

#include <gio/gio.h>

namespace quillmere {

std::optional<std::string> desktopSettingText(const char* schemaID, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
  if (!schema) return std::nullopt;
  if (!g_settings_schema_has_key(schema, key)) {
    g_settings_schema_unref(schema);
    return std::nullopt;
  }
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  // The GSettings object holds its own reference to the schema, so ours can go here.
  g_settings_schema_unref(schema);
  GVariant* value = g_settings_get_value(settings, key);
  std::optional<std::string> text;
  // Copied before the variant that owns the characters is released.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_object_unref(settings);
  return text;
}

}  // namespace quillmere
