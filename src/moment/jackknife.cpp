/*
 * Centres delete-one replicates by column and scales their cross-product into a covariance matrix.
 */
#include "moment/jackknife.h"

namespace zentroval::research {

Result<Eigen::MatrixXd> jackknife_covariance(const Eigen::Ref<const Eigen::MatrixXd>& replicates) {
    const Eigen::Index n = replicates.rows();
    if (n < 2 || replicates.cols() < 1) {
        return Error::invalid_argument;
    }
    if (!replicates.allFinite()) {
        return Error::numerical_error;
    }
    const Eigen::MatrixXd centred = replicates.rowwise() - replicates.colwise().mean();
    const double nd = static_cast<double>(n);
    // One column of replicates 1, 2, 3 has centred squares summing to 2, giving (2/3) * 2 = 4/3.
    return Eigen::MatrixXd(((nd - 1.0) / nd) * (centred.transpose() * centred));
}

}  // namespace zentroval::research
