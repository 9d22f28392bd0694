// make_icons OUT NAME IMAGE SIZE...: the launcher icon at each hicolor size,
// OUT/<n>x<n>/apps/NAME.png, drawn from the brand image at build time.
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: make_icons OUT NAME IMAGE SIZE...\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string name = argv[2];
  const cv::Mat image = cv::imread(argv[3], cv::IMREAD_UNCHANGED);
  if (image.empty()) {
    std::cerr << "make_icons: cannot read " << argv[3] << "\n";
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    // Area averaging keeps small icons from aliasing; enlarging wants interpolation.
    const int how = size < image.cols ? cv::INTER_AREA : cv::INTER_CUBIC;
    cv::Mat icon;
    cv::resize(image, icon, cv::Size(size, size), 0, 0, how);
    const auto dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / (name + ".png");
    if (ec || !cv::imwrite(file.string(), icon)) {
      std::cerr << "make_icons: cannot write " << file << "\n";
      return 1;
    }
  }
  return 0;
}
