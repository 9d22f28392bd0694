/*
 * Pins the detector catalogue and the small pure functions beside it: region parsing, grey
 * conversion, class labelling and detection JSON. Catalogue entries are reached by position, so
 * the tests rely on the order that the first one checks. Most JSON is compared as its compact text
 * with sorted keys, which catches a changed value, a missing or extra key, and an integer that
 * turned into a float in one comparison. The tests share no mutable state and may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/base/json_write.hpp"
#include "core/detect/detector.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

// Position is part of the contract: later tests take index 2 for the door kind and 3 for
// intrusion, so reordering the catalogue breaks them too.
TEST(DetectorCatalogue, FourKindsInWorkerOrderWithTheirConstants) {
  struct Row {
    const char* id;
    const char* name;
    const char* category;
    std::vector<std::string> codes;
    bool has_model;
    float sample_fps;
  };
  const Row rows[] = {
      {"camera_offline",
       "相机离线检测",
       "device",
       {"camera_offline", "nvr_offline", "link_unstable"},
       false,
       1.0F},
      {"camera_occlusion", "相机遮挡检测", "device", {"camera_occlusion"}, false, 1.0F},
      {"dock_door_open", "月台门久开检测", "ops", {"dock_door_open"}, false, 1.0F},
      {"intrusion", "闭仓闯入检测", "security", {"intrusion"}, true, 5.0F},
  };
  const auto& all = all_detector_descriptors();
  // Stops here on a size mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const auto& d = *all[i];
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.name, rows[i].name);
    EXPECT_EQ(d.category, rows[i].category);
    EXPECT_EQ(d.codes, rows[i].codes);
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_EQ(d.pack, "vision-core");
    EXPECT_EQ(d.pack_version, "1.0.0");
    EXPECT_EQ(d.model.has_value(), rows[i].has_model);
    EXPECT_EQ(d.sample_fps, rows[i].sample_fps);
    EXPECT_EQ(d.params_schema.at("type"), "object");
    // Every key the detector reads from its schema has a title; every default is an object.
    for (const auto& [key, prop] : d.params_schema.at("properties").items()) {
      EXPECT_TRUE(prop.contains("type") && prop.contains("title")) << key;
    }
    // The check is on the JSON type, so a default of 60.0 fails although it equals 60.
    for (const char* timing : {"persistence_s", "recovery_hold_s", "aggregation_window_s"}) {
      EXPECT_TRUE(d.default_settings.at(timing).is_number_integer()) << timing;
    }
  }
  // Only the prefix is fixed; the text after the slash may change freely.
  EXPECT_TRUE(all[3]->model->starts_with("YOLOX-Nano (Apache-2.0) / "));

  const auto& ops = ops_pack_descriptors();
  ASSERT_EQ(ops.size(), 2u);
  // These compare pointers, so the ops pack has to list the catalogue's own objects, not equal
  // copies.
  EXPECT_EQ(ops[0], all[2]);
  EXPECT_EQ(ops[1], all[3]);
  EXPECT_EQ(&all_detector_descriptors(), &all);  // built once
}

// Scores must be held as doubles: 0.7 prints as 0.7 here, whereas a float 0.7 widened to double
// would print as 0.699999988079071.
TEST(DetectorCatalogue, DefaultsWriteIntegersAsIntegersAndScoresAsFloats) {
  const auto& all = all_detector_descriptors();
  EXPECT_EQ(base::dump_json(all[0]->default_settings),
            R"({"aggregation_window_s":300,"persistence_s":60,"recovery_hold_s":10,)"
            R"("threshold_s":60})");
  EXPECT_EQ(base::dump_json(all[1]->default_settings),
            R"({"aggregation_window_s":300,"duration_s":30,"persistence_s":30,)"
            R"("ratio_threshold":0.7,"recovery_hold_s":30})");
  // The persistence matches the kind's own duration setting in other units: threshold_min 15 is 15
  // * 60 = 900 seconds.
  EXPECT_EQ(base::dump_json(all[2]->default_settings),
            R"({"aggregation_window_s":1800,"close_score":0.1,"open_score":0.18,)"
            R"("persistence_s":900,"recovery_hold_s":30,"threshold_min":15})");
  EXPECT_EQ(base::dump_json(all[3]->default_settings),
            R"({"aggregation_window_s":1800,"min_confidence":0.5,"persist_s":3,)"
            R"("persistence_s":3,"recovery_hold_s":10})");
}

TEST(DetectorCatalogue, SchemaRangesAndTitles) {
  struct Row {
    std::size_t kind;
    const char* key;
    const char* json;
  };
  const Row rows[] = {
      {0, "threshold_s",
       R"({"default":60,"maximum":300,"minimum":30,"title":"离线判定阈值（秒）","type":"integer"})"},
      {1, "ratio_threshold",
       R"({"default":0.7,"maximum":0.9,"minimum":0.5,"title":"遮挡面积比阈值","type":"number"})"},
      {1, "duration_s",
       R"({"default":30,"maximum":120,"minimum":10,"title":"持续时长（秒）","type":"integer"})"},
      {2, "door_ref", R"({"title":"月台门标识（如 DOCK-02）","type":"string"})"},
      {2, "roi", R"({"title":"门区 ROI（归一化矩形）","type":"object"})"},
      {2, "baseline_blocks",
       R"({"title":"门关闭基线（分块亮度，capture_baseline 产出）","type":"array"})"},
      {2, "threshold_min",
       R"({"default":15,"maximum":60,"minimum":5,"title":"久开阈值（分钟）","type":"integer"})"},
      {3, "roi", R"({"title":"监控区域 ROI（归一化矩形，缺省全帧）","type":"object"})"},
      {3, "min_confidence",
       R"({"default":0.5,"maximum":0.95,"minimum":0.1,"title":"置信度阈值","type":"number"})"},
      {3, "persist_s",
       R"({"default":3,"maximum":10,"minimum":1,"title":"持续时长（秒）","type":"integer"})"},
  };
  const auto& all = all_detector_descriptors();
  // Counts the rows for each kind, so the table can be checked for completeness after the loop.
  std::size_t per_kind[4] = {};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    ++per_kind[r.kind];
    EXPECT_EQ(base::dump_json(all[r.kind]->params_schema.at("properties").at(r.key)), r.json);
  }
  // A property added to a schema without a row here fails: the table gives 1, 2, 4 and 3 per kind.
  // The door's open_score and close_score have defaults but are deliberately absent from its four
  // schema properties.
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(all[k]->params_schema.at("properties").size(), per_kind[k]) << all[k]->id;
  }
}

// A region whose origin lies in the picture is cut at the right and bottom edges; a bad origin, a
// size that is not positive or a value that is not a number refuses it whole.
TEST(ParseRoi, ReadsClipsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<NormalizedRoi> want;
  };
  // The size is judged before clipping. With x = 1 and w = 0.3 the region is accepted and its
  // width becomes 1 - 1 = 0, while a given w of 0 is refused. Callers must therefore cope with an
  // accepted region of zero width or height.
  const Case cases[] = {
      {R"({"x":0.8,"y":0.1,"w":0.5,"h":0.5})", NormalizedRoi{0.8, 0.1, 1 - 0.8, 0.5}},
      {R"({"x":0,"y":0,"w":1,"h":1})", NormalizedRoi{0, 0, 1, 1}},
      {R"({"x":1,"y":0,"w":0.3,"h":1})", NormalizedRoi{1, 0, 0, 1}},
      {R"({"x":0.25,"y":0.5,"w":0.5,"h":0.75,"extra":"ignored"})",
       NormalizedRoi{0.25, 0.5, 0.5, 0.5}},
      {R"({"x":0,"y":0,"w":0,"h":0.5})", std::nullopt},
      {R"({"x":0,"y":0,"w":0.5,"h":-0.1})", std::nullopt},
      {R"({"x":-0.1,"y":0,"w":0.5,"h":0.5})", std::nullopt},
      {R"({"x":0,"y":1.5,"w":0.5,"h":0.5})", std::nullopt},
      {R"({"x":"0.1","y":0,"w":0.5,"h":0.5})", std::nullopt},
      {R"({"x":0.1,"y":0,"w":0.5})", std::nullopt},
      {R"({"x":0.1,"y":0,"w":0.5,"h":null})", std::nullopt},
      {R"([0.1,0.1,0.5,0.5])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_roi(json::parse(c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion above has shown, so there is nothing to
    // dereference.
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.want->x);
    EXPECT_DOUBLE_EQ(got->y, c.want->y);
    EXPECT_DOUBLE_EQ(got->w, c.want->w);
    EXPECT_DOUBLE_EQ(got->h, c.want->h);
  }
}

// The wanted values fit integer weights 77, 150 and 29 over 256, rounded down: (10, 20, 30) gives
// 4640 / 256 = 18. Rounding happens once on the sum, because the pure colours give 76 + 149 + 28 =
// 253 while white must stay 255.
TEST(FrameToGray, WeightsWholeGroupsOnly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t stride;
    std::vector<std::uint8_t> want;
  };
  // Seven bytes at stride 3 make two pixels and the odd last byte is dropped; fewer bytes than one
  // group give an empty result.
  const Case cases[] = {
      {{255, 255, 255}, 3, {255}},
      {{255, 0, 0}, 3, {76}},
      {{0, 255, 0}, 3, {149}},
      {{0, 0, 255}, 3, {28}},
      {{0, 0, 0}, 3, {0}},
      {{10, 20, 30, 40, 50, 60, 70}, 3, {18, 48}},
      {{1, 2}, 3, {}},
      {{}, 3, {}},
      // Extra bytes of a wider group are skipped.
      {{255, 0, 0, 99, 0, 255, 0, 99}, 4, {76, 149}},
      {{200, 200, 200, 7}, 4, {200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_to_gray(c.bytes, c.stride), c.want)
        << "stride " << c.stride << ", " << c.bytes.size() << " bytes";
  }
}

// Indices follow the contiguous 80-class order from 0, not the dataset's category ids, where
// person is 1 and toothbrush is 90.
TEST(CocoLabels, IndexToStandardName) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "person"},      {1, "bicycle"},       {2, "car"},           {3, "motorcycle"},
      {4, "airplane"},    {5, "bus"},           {7, "truck"},         {32, "sports ball"},
      {57, "couch"},      {58, "potted plant"}, {60, "dining table"}, {62, "tv"},
      {67, "cell phone"}, {77, "teddy bear"},   {78, "hair drier"},   {79, "toothbrush"},
  };
  std::vector<DetectionCandidate> candidates;
  for (const auto& [index, name] : cases) {
    // Multiples of 0.25 are exact in a float, and neighbouring indices get different scores, so a
    // mixed-up candidate shows.
    candidates.push_back({index, 0.25F * static_cast<float>(index % 4), {0.1F, 0.2F, 0.3F, 0.4F}});
  }
  const auto labelled = label_detections(candidates);
  ASSERT_EQ(labelled.size(), std::size(cases));
  for (std::size_t i = 0; i < labelled.size(); ++i) {
    EXPECT_EQ(labelled[i].label, cases[i].second) << cases[i].first;
    EXPECT_EQ(labelled[i].score, candidates[i].score);
    EXPECT_EQ(labelled[i].bbox, candidates[i].bbox);
  }
  // All 80 names are distinct.
  std::vector<DetectionCandidate> every(80);
  for (std::uint64_t i = 0; i < 80; ++i) every[i].class_index = i;
  std::set<std::string> names;
  for (const auto& d : label_detections(every)) names.insert(d.label);
  // Distinctness alone would still allow one blank entry in the table, hence the second check.
  EXPECT_EQ(names.size(), 80u);
  EXPECT_EQ(names.count(""), 0u);
  // An index past the table is never read from it; the unlabelled detection counts as no class.
  const auto beyond = label_detections({{80, 0.9F, {}}, {~std::uint64_t{0}, 0.9F, {}}});
  // Unknown indices keep their place in the result instead of being dropped. The largest 64-bit
  // value would slip past a bounds check that narrowed the index or added one to it.
  ASSERT_EQ(beyond.size(), 2u);
  EXPECT_EQ(beyond[0].label, "");
  EXPECT_EQ(beyond[1].label, "");
}

// Whole numbers in a box must still print as floats, 0.0 and 1.0, and an empty list must give an
// array rather than null.
TEST(DetectionsJson, ClassConfidenceBoxWithWidenedFloats) {
  EXPECT_EQ(base::dump_json(detections_to_json({})), "[]");
  EXPECT_EQ(base::dump_json(detections_to_json({{"person", {0, 0.25F, 0.5F, 1}, 0.5F}})),
            R"([{"bbox":[0.0,0.25,0.5,1.0],"class":"person","confidence":0.5}])");
  // The long decimals are the exact effect of widening: the float nearest 0.7 becomes
  // 0.699999988079071 as a double. Rounding before output would change this text.
  EXPECT_EQ(base::dump_json(detections_to_json(
                {{"truck", {0.1F, 0.2F, 0.7F, 0.9F}, 0.7F}, {"car", {0, 0, 1, 1}, 0.3F}})),
            R"([{"bbox":[0.10000000149011612,0.20000000298023224,0.699999988079071,)"
            R"(0.8999999761581421],"class":"truck","confidence":0.699999988079071},)"
            R"({"bbox":[0.0,0.0,1.0,1.0],"class":"car","confidence":0.30000001192092896}])");
  EXPECT_EQ(base::dump_json(bbox_to_json({0.2F, 0, 1, 0.5F})), "[0.20000000298023224,0.0,1.0,0.5]");
}

}  // namespace
}  // namespace hub::vision
