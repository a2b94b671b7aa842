# Builds the page when its build folder is missing (a fresh clone): `npm run build` in the page's
# folder, whose dependencies scripts/deps installs with `npm ci`.
if(EXISTS "${PAGE_DIR}/index.html")
  return()
endif()
if(NOT EXISTS "${PAGE_SOURCE_DIR}/package.json")
  message(FATAL_ERROR "no built page in ${PAGE_DIR} and no page sources in ${PAGE_SOURCE_DIR}")
endif()
if(NOT EXISTS "${PAGE_SOURCE_DIR}/node_modules")
  message(FATAL_ERROR "the page's npm packages are missing: run scripts/deps")
endif()
find_program(NPM npm REQUIRED)
message(STATUS "Building the page in ${PAGE_SOURCE_DIR}")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${PAGE_SOURCE_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${PAGE_SOURCE_DIR}")
endif()
